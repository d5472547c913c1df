/*
 * Builds a settings page and keeps its controls and the stored settings in step. A user's change
 * goes from a control's signal to the model, the user settings, the updater or the layout setting;
 * their change signals lead back to update(), which reloads the controls with signals blocked, so
 * loading never counts as an edit. The list of microphone users is rebuilt separately by
 * updateMicrophones(). Whether window titles can be read is cached in axTrusted_, which is renewed
 * at construction, on request and by a timer that runs for a limited time.
 */
#include "Sesvira/views/settings/GeneralSettings.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/recording/MeetingApp.h"
#include "Sesvira/recording/WindowTitles.h"
#include "Sesvira/services/Updater.h"
#include "Sesvira/views/common/FolderChooser.h"
#include "Sesvira/views/common/ListLayout.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "Sesvira/views/settings/ElidedLabel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <pwd.h>
#include <unistd.h>

namespace Sesvira {

using namespace SettingsForm;

namespace {

// Asks Qt first and falls back to "Documents" below the home folder from the user database, for
// example /home/x/Documents. The folder is only named here, not created.
QString documentsFolder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty()) {
        return documents;
    }
    // The entry lies in storage that a later lookup may overwrite, so the path is copied into a
    // QString at once. A missing entry or an empty home path leads to Qt's home path instead.
    const passwd* user = getpwuid(getuid());
    const QString home =
        user && user->pw_dir && *user->pw_dir ? QString::fromLocal8Bit(user->pw_dir) : QDir::homePath();
    return QDir(home).filePath(QStringLiteral("Documents"));
}

QCheckBox* toggle(const QString& text, const QString& name, QWidget* parent) {
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(name);
    return box;
}

} // namespace

// The empty functions make the other constructor install its default check and chooser.
GeneralSettings::GeneralSettings(AppModel& model, QWidget* parent)
    : GeneralSettings(model, {}, {}, parent) {}

// Takes the title check and the folder dialog as functions so that both can be replaced. An empty
// function tests false and is exchanged for the default.
GeneralSettings::GeneralSettings(AppModel& model, TrustCheck trustCheck, FolderChooser chooser,
                                 QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , trustCheck_(trustCheck ? std::move(trustCheck)
                             : TrustCheck([] { return WindowTitles().isAvailable(); }))
    , chooser_(chooser ? std::move(chooser) : FolderChooser([this](const QString& start) {
        // window() is asked when the dialog opens, not at construction, because the page may be
        // placed into another window in between.
        return FolderAccess::chooseRecordingsFolder(start, window());
    }))
    , folder_(new ElidedLabel(this))
    , changeFolder_(button(QStringLiteral("Ändern …"), this))
    , layout_(new QComboBox(this))
    , autoRecord_(toggle(QStringLiteral("Meetings automatisch aufnehmen"),
                         QStringLiteral("GeneralSettings.autoRecord"), this))
    , confirm_(toggle(QStringLiteral("Vor automatischer Aufnahme nachfragen"),
                      QStringLiteral("GeneralSettings.confirmAutoStart"), this))
    , notes_(toggle(QStringLiteral("Notizfenster bei Aufnahmebeginn zeigen"),
                    QStringLiteral("GeneralSettings.notesOnRecord"), this))
    , updates_(toggle(QStringLiteral("Automatisch nach Updates suchen"),
                      QStringLiteral("GeneralSettings.updates"), this))
    , notice_(new QPlainTextEdit(this))
    , meetOnly_(toggle(QStringLiteral("Nur bei Google Meet"),
                       QStringLiteral("GeneralSettings.browserMeetOnly"), this))
    , access_(new QWidget(this))
    , accessButton_(button(QStringLiteral("Erneut prüfen"), access_))
    , microphones_(new QWidget(this))
    , microphoneRows_(new QVBoxLayout(microphones_))
    , poll_(new QTimer(this)) {
    // Must come before update(), which reads the flag to decide whether the access row is shown.
    axTrusted_ = trustCheck_();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(18);

    // The build steps append to the column, so their order is the order on screen. They also have
    // to precede update(), which uses the explanation label and the app toggles created in
    // buildAppSections().
    buildFirstSection(*column);
    buildNoticeSection(*column);
    buildAppSections(*column);
    buildMicrophoneSection(*column);
    connectControls();
    connectModel();
    update();
    updateMicrophones();
}

// The recordings folder, the list layout and the toggles of recording and updates.
void GeneralSettings::buildFirstSection(QVBoxLayout& column) {
    auto* first = new Section(QString(), QString(), this);
    folder_->setObjectName(QStringLiteral("GeneralSettings.folderRow"));
    changeFolder_->setObjectName(QStringLiteral("GeneralSettings.changeFolder"));
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(folder_, 1);
    folderRow->addWidget(changeFolder_);
    auto* folderBox = new QWidget(first);
    folderBox->setLayout(folderRow);
    folderRow->setContentsMargins(0, 0, 0, 0);
    first->addRow(labelledRow(QStringLiteral("Ordner für Aufnahmen"), folderBox));
    layout_->setObjectName(QStringLiteral("GeneralSettings.listLayout"));
    for (const ListLayout& option : ListLayout::allCases()) {
        // The raw value travels as item data; saving and loading both go by it, so titles and
        // their order can change without harm to the stored choice.
        layout_->addItem(option.title(), option.rawValue());
    }
    layout_->setToolTip(
        QStringLiteral("Baum: Projekte mit ihren Aufnahmen in einer Liste. Drei Spalten: Projekte "
                       "links, Aufnahmen des Projekts in der Mitte."));
    first->addRow(labelledRow(QStringLiteral("Aufnahmen anzeigen als"), layout_));
    first->addRow(autoRecord_);
    first->addRow(confirm_);
    first->addRow(notes_);
    first->addRow(updates_);
    column.addWidget(first);
}

// The editor is filled by update() and saved on each change of its text by connectControls(), so
// there is no save button.
void GeneralSettings::buildNoticeSection(QVBoxLayout& column) {
    auto* notice =
        new Section(QStringLiteral("Hinweistext"),
                    QStringLiteral("Mit „Hinweistext kopieren“ in der Nachfrage oder während der Aufnahme "
                                   "kommt dieser Text in die Zwischenablage. Füge ihn in den Chat des "
                                   "Meetings ein."),
                    this);
    notice_->setObjectName(QStringLiteral("GeneralSettings.consentNotice"));
    notice_->setMinimumHeight(60);
    notice_->setMaximumHeight(120);
    // Tab moves on to the next control instead of inserting a tab character, which keeps the page
    // usable by keyboard.
    notice_->setTabChangesFocus(true);
    notice->addRow(notice_);
    column.addWidget(notice);
}

// One toggle per known app in its groups: calls, phone calls, meetings in the browser.
void GeneralSettings::buildAppSections(QVBoxLayout& column) {
    auto* calls = new Section(QStringLiteral("Apps, deren Anrufe aufgenommen werden"), QString(), this);
    auto* phones =
        new Section(QStringLiteral("Telefonate"),
                    QStringLiteral("Gilt für eingehende und ausgehende Anrufe über diese Apps auf diesem "
                                   "Computer. Am Telefon sieht dein Gegenüber nicht, dass aufgenommen wird. "
                                   "Sag es zu Beginn des Gesprächs."),
                    this);
    // The blank footer is a placeholder: update() writes the text that fits the Meet setting into
    // its label.
    auto* browsers = new Section(QStringLiteral("Meetings im Browser"), QStringLiteral(" "), this);
    explanation_ = browsers->footerLabel();
    explanation_->setObjectName(QStringLiteral("GeneralSettings.meetOnlyExplanation"));
    for (const MeetingApp& app : MeetingApp::knownApps()) {
        QList<Section*> groups;
        if (app.isPhone) {
            groups << phones;
        }
        if (app.isBrowser) {
            groups << browsers;
        }
        // An app that is neither a phone app nor a browser belongs to the general calls section.
        if (!app.isPhone && !app.isBrowser) {
            groups << calls;
        }
        for (Section* group : groups) {
            QCheckBox* box = toggle(app.name, QStringLiteral("App:") + app.keyPrefix, group);
            group->addRow(box);
            // Filed under the key prefix, the same key that the set of watched apps uses, so
            // update() can find the box for each app.
            apps_.insert(app.keyPrefix, box);
            // The app is captured by value because the slot runs long after the loop's reference
            // has gone.
            connect(box, &QCheckBox::toggled, this, [this, app](bool on) { setWatched(app, on); });
        }
    }
    // Added after the loop so that it stands below the browsers it restricts.
    browsers->addRow(meetOnly_);
    access_->setObjectName(QStringLiteral("GeneralSettings.accessRow"));
    accessButton_->setObjectName(QStringLiteral("GeneralSettings.requestAccessibilityTrust"));
    auto* accessLayout = new QHBoxLayout(access_);
    accessLayout->setContentsMargins(0, 0, 0, 0);
    QLabel* needs = coloured(
        QStringLiteral(
            "Dafür muss Sesvira die Fenstertitel lesen können, mit einer X-Anzeige (X11 oder XWayland)."),
        red(), access_);
    useCaptionFont(needs);
    accessLayout->addWidget(needs, 1);
    accessLayout->addWidget(accessButton_);
    // Added without a condition; update() shows the row only while it is needed.
    browsers->addRow(access_);
    column.addWidget(calls);
    column.addWidget(phones);
    column.addWidget(browsers);
}

// The apps using a microphone now, and the legal caption below everything.
void GeneralSettings::buildMicrophoneSection(QVBoxLayout& column) {
    auto* microphones = new Section(QStringLiteral("Nutzt gerade ein Mikrofon"), QString(), this);
    // An empty container for now: updateMicrophones() fills it and replaces its labels later
    // without touching the rest of the section.
    microphones_->setObjectName(QStringLiteral("GeneralSettings.microphoneUsers"));
    microphoneRows_->setContentsMargins(0, 0, 0, 0);
    microphones->addRow(microphones_);
    column.addWidget(microphones);
    column.addWidget(
        caption(QStringLiteral("Aufnahmen ohne Einwilligung sind strafbar (§ 201 StGB). Informiere die "
                               "Teilnehmer vor jeder Aufnahme."),
                this));
    // Takes up the spare height, so the sections stay together at the top of a tall window.
    column.addStretch(1);
}

// Carries user input to its owner. Nothing here refreshes the page; that is left to the change
// signals wired in connectModel().
void GeneralSettings::connectControls() {
    connect(changeFolder_, &QPushButton::clicked, this, &GeneralSettings::changeFolder);
    // activated fires only when the user picks an entry, not when update() sets the index. A raw
    // value that matches no layout is ignored.
    connect(layout_, &QComboBox::activated, this, [this](int index) {
        if (const auto chosen = ListLayout::fromRawValue(layout_->itemData(index).toString())) {
            LayoutSetting::shared().setLayout(*chosen);
        }
    });
    connect(autoRecord_, &QCheckBox::toggled, &model_, &AppModel::setAutoRecord);
    connect(confirm_, &QCheckBox::toggled, &model_.settings(), &UserSettings::setConfirmAutoStart);
    connect(notes_, &QCheckBox::toggled, &model_.settings(), &UserSettings::setNotesOnRecord);
    connect(updates_, &QCheckBox::toggled, this,
            [this](bool on) { model_.updater().setAutomaticallyChecks(on); });
    connect(meetOnly_, &QCheckBox::toggled, &model_, &AppModel::setBrowserMeetOnly);
    connect(notice_, &QPlainTextEdit::textChanged, this, [this] {
        // The signal can also come without a new text, for instance after a change of format;
        // comparing first avoids a needless write.
        if (notice_->toPlainText() != model_.settings().consentNotice()) {
            model_.settings().setConsentNotice(notice_->toPlainText());
        }
    });
    connect(accessButton_, &QPushButton::clicked, this, &GeneralSettings::requestAccessibilityTrust);
}

// The trust poll and the model's settings keep the page up to date.
void GeneralSettings::connectModel() {
    poll_->setInterval(1000);
    // Each tick checks once and then refreshes the page, so the access row disappears as soon as
    // titles become readable. The counter goes down only after a failed check: starting from 120,
    // the 120th failure brings it to 0 and stops the timer, after about two minutes.
    connect(poll_, &QTimer::timeout, this, [this] {
        axTrusted_ = trustCheck_();
        if (axTrusted_ || --pollsLeft_ <= 0) {
            poll_->stop();
        }
        update();
    });

    // The loop works because these signals share one type; a signal with other parameters needs a
    // connect of its own.
    for (auto signal : {&UserSettings::folderChanged, &UserSettings::autoRecordChanged,
                        &UserSettings::confirmAutoStartChanged, &UserSettings::notesOnRecordChanged,
                        &UserSettings::consentNoticeChanged, &UserSettings::watchedAppsChanged,
                        &UserSettings::browserMeetOnlyChanged}) {
        connect(&model_.settings(), signal, this, &GeneralSettings::update);
    }
    connect(&model_.updater(), &Updater::automaticallyChecksChanged, this, &GeneralSettings::update);
    connect(&LayoutSetting::shared(), &LayoutSetting::layoutChanged, this, &GeneralSettings::update);
    connect(&model_.recorder(), &Recorder::activeInputsChanged, this, &GeneralSettings::updateMicrophones);
    // The text for an empty list depends on this setting, so without this connection it would stay
    // outdated until the inputs change.
    connect(&model_.settings(), &UserSettings::autoRecordChanged, this, &GeneralSettings::updateMicrophones);
}

QString GeneralSettings::chooserStart() const {
    return model_.folderIsChosen() ? model_.settings().folder() : documentsFolder();
}

// A cancelled dialog yields no value and leaves the folder as it was. The label is not touched
// here but by update() when folderChanged arrives.
void GeneralSettings::changeFolder() {
    if (const auto chosen = chooser_(chooserStart())) {
        model_.setFolder(*chosen);
    }
}

void GeneralSettings::requestAccessibilityTrust() {
    // Linux has no prompt: check again, then keep checking for a while.
    axTrusted_ = trustCheck_();
    // Shows the result of the immediate check without waiting a second for the first tick.
    update();
    // Every request grants the full number of checks again: pressed with 70 left, the button sets
    // it back to 120, and start() restarts a timer that is already running.
    pollsLeft_ = 120;
    if (!axTrusted_) {
        poll_->start();
    }
}

bool GeneralSettings::isWatched(const MeetingApp& app) const {
    return model_.settings().watchedApps().contains(app.keyPrefix);
}

void GeneralSettings::setWatched(const MeetingApp& app, bool on) {
    // Works on a copy and hands the whole set to the model. Adding an app twice or removing an
    // absent one changes nothing, as it is a set.
    QSet<QString> apps = model_.settings().watchedApps();
    if (on) {
        apps.insert(app.keyPrefix);
    } else {
        apps.remove(app.keyPrefix);
    }
    model_.setWatchedApps(apps);
}

// Reloads the controls from the stored values; it can be called at any time and as often as
// needed. It hides QWidget::update(), so a plain update() in this class refreshes the values
// rather than only scheduling a repaint.
void GeneralSettings::update() {
    const bool chosen = model_.folderIsChosen();
    folder_->setFullText(chosen ? model_.settings().folder() : QStringLiteral("Noch nicht gewählt"));
    // The normal colour comes from the application's palette because the label's own may still be
    // red from the time before a folder was chosen.
    QPalette palette = folder_->palette();
    palette.setColor(QPalette::WindowText,
                     chosen ? QApplication::palette().color(QPalette::WindowText) : red());
    folder_->setPalette(palette);

    // Without the blockers, setChecked() would emit toggled and write the loaded values back
    // through the slots of connectControls(). They last until the function returns.
    const QSignalBlocker a(layout_), b(autoRecord_), c(confirm_), d(notes_), e(updates_), f(meetOnly_);
    // findData() gives -1 for a value that is not in the list, which leaves the picker without a
    // selection.
    layout_->setCurrentIndex(layout_->findData(LayoutSetting::shared().layout().rawValue()));
    autoRecord_->setChecked(model_.settings().autoRecord());
    confirm_->setChecked(model_.settings().confirmAutoStart());
    // The question makes sense only with automatic recording. Switching that off greys out the box
    // but keeps its tick for later.
    confirm_->setEnabled(model_.settings().autoRecord());
    notes_->setChecked(model_.settings().notesOnRecord());
    updates_->setChecked(model_.updater().automaticallyChecks());
    meetOnly_->setChecked(model_.settings().browserMeetOnly());
    for (const MeetingApp& app : MeetingApp::knownApps()) {
        if (QCheckBox* box = apps_.value(app.keyPrefix)) {
            // The app toggles are blocked one by one, since their slot would otherwise call
            // setWatched() during the refresh.
            const QSignalBlocker block(box);
            box->setChecked(isWatched(app));
        }
    }
    // An equal text is left alone: setPlainText() puts the cursor at the start and clears the undo
    // history, which would disturb the user when their own typing leads back here.
    if (notice_->toPlainText() != model_.settings().consentNotice()) {
        const QSignalBlocker g(notice_);
        notice_->setPlainText(model_.settings().consentNotice());
    }
    // Both conditions count: with the Meet restriction off, unreadable titles do not matter and
    // the row stays hidden.
    access_->setVisible(model_.settings().browserMeetOnly() && !axTrusted_);
    explanation_->setText(
        model_.settings().browserMeetOnly()
            ? QStringLiteral("Sesvira liest nur die Fenstertitel des Browsers, um ein laufendes "
                             "Google Meet zu erkennen. Ohne lesbare Fenstertitel startet jede Website "
                             "mit Mikrofon die Aufnahme.")
            : QStringLiteral("Jede Website, die das Mikrofon nutzt, startet die Aufnahme."));
}

// Throws away all labels and builds the list anew from the recorder's active inputs, so nothing
// has to be matched with earlier rows.
void GeneralSettings::updateMicrophones() {
    // takeAt() passes ownership of the layout item to this loop and returns null once the layout
    // is empty. Deleting the item does not delete its label, so that is handled separately.
    while (QLayoutItem* item = microphoneRows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater() acts only when control is back in the event loop; hiding keeps the old
            // label from showing beside the new ones until then.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    auto add = [this](QLabel* label) {
        microphoneRows_->addWidget(label);
        // Qt does not show a child by itself when it is created in a parent that is already
        // visible.
        label->show();
    };
    // An empty list has two meanings: no app uses a microphone, or automatic recording is off and
    // usage is shown only while it is on. The text tells them apart.
    if (model_.recorder().activeInputs().isEmpty()) {
        QLabel* none = plainLabel(model_.settings().autoRecord()
                                      ? QStringLiteral("keine App")
                                      : QStringLiteral("nur bei eingeschalteter automatischer Aufnahme "
                                                       "sichtbar"),
                                  microphones_);
        none->setObjectName(QStringLiteral("GeneralSettings.noMicrophoneUser"));
        setColour(none, secondary());
        add(none);
        return;
    }
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setStyleHint(QFont::Monospace);
    for (const QString& input : model_.recorder().activeInputs()) {
        QLabel* row = plainLabel(input, microphones_);
        row->setFont(mono);
        useCalloutFont(row);
        add(row);
    }
}

} // namespace Sesvira
