/*
 * Builds the tray icon's menu once and then changes it in place. The items that depend on the
 * recorder state are made without a parent, and followState puts those of the current state before
 * blockEnd_; the fixed items below belong to the menu. showLines renews the information lines at a
 * state change, when the menu opens and, while open_ is set, as finishing goes on. Choices go to
 * the model or to the owner's callbacks, and an empty callback is skipped.
 */
#include "Sesvira/shell/TrayMenu.h"

#include "Sesvira/services/Updater.h"
#include "Sesvira/views/common/DiagnosticReport.h"
#include "Sesvira/views/main/RecorderBar.h"

#include <QLocale>
#include <QMenu>
#include <QSystemTrayIcon>

namespace Sesvira {

namespace {

// Data in menu texts: "&" would be read as a mnemonic.
QString menuText(QString text) {
    // "R&D" becomes "R&&D", which the menu shows as "R&D" again.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void setText(QAction* item, const QString& text) {
    // Equal text leaves the item alone, so the panel gets no update for it.
    if (item->text() != text) {
        item->setText(text);
    }
}

} // namespace

TrayMenu::TrayMenu(AppModel& model, Actions actions, QObject* parent)
    : QObject(parent)
    , model_(model)
    , actions_(std::move(actions))
    , menu_(new QMenu)
    , icon_(new QSystemTrayIcon(this)) {
    AppModel* m = &model_;
    // Wraps a step so that the main window is opened first; the settings and sheets asked for by
    // the step then have a window to appear in.
    const auto openWith = [this](std::function<void()> step) {
        return [this, step = std::move(step)] {
            if (actions_.openMainWindow) {
                actions_.openMainWindow();
            }
            step();
        };
    };
    start_ = makeButton(QStringLiteral("Aufnahme starten"), [m] { m->startRecording(); });
    recordingLine_ = makeLine();
    notes_ = makeButton(QStringLiteral("Notizfenster zeigen"), [m] {
        // Asked again at the click, since the recording may have ended after the menu was drawn.
        if (m->recorder().state().isRecording()) {
            m->requestNotes();
        }
    });
    stop_ = makeButton(QStringLiteral("Aufnahme stoppen"), [m] { m->stopRecording(); });
    finishingLine_ = makeLine();

    // Besides dividing the menu, this separator marks the place where followState inserts the
    // state items. It is added first, so they stand at the top.
    blockEnd_ = menu_->addSeparator();
    // The action is empty because the toggled connection below does the work.
    autoRecord_ = addButton(QStringLiteral("Meetings automatisch aufnehmen"), [] {});
    autoRecord_->setCheckable(true);
    autoRecord_->setChecked(model_.settings().autoRecord());
    // Connected after the first setChecked, so taking over the stored value does not write it back
    // to the model.
    connect(autoRecord_, &QAction::toggled, this, [m](bool on) { m->setAutoRecord(on); });
    addButton(QStringLiteral("Sesvira öffnen"), openWith([] {}));
    addButton(QStringLiteral("Einstellungen …"), openWith([m] { m->openSettings(); }));
    menu_->addSeparator();
    addButton(QStringLiteral("Frag Sesvira …"), openWith([m] { m->windows().setSheet(Sheet::help); }));
    addButton(QStringLiteral("Feedback geben …"), openWith([m] { m->windows().setSheet(Sheet::feedback); }));
    // The report and its mail need no main window.
    addButton(QStringLiteral("Diagnose senden …"), [m] { Diagnostics::reportAndMail(*m); });
    addButton(QStringLiteral("Über Sesvira"), openWith([m] { m->windows().setSheet(Sheet::about); }));
    addButton(QStringLiteral("Nach Updates suchen …"), [this, m] {
        if (actions_.activate) {
            actions_.activate();
        }
        m->updater().checkForUpdates();
    });
    menu_->addSeparator();
    addButton(QStringLiteral("Beenden"), [this] {
        if (actions_.quit) {
            actions_.quit();
        }
    });

    connect(&model_.recorder(), &Recorder::stateChanged, this, &TrayMenu::followState);
    // Progress is passed over while the menu is closed; aboutToShow brings the line up to date.
    connect(&model_.recorder(), &Recorder::finishingChanged, this, [this] {
        if (open_) {
            showLines();
        }
    });
    connect(&model_.settings(), &UserSettings::autoRecordChanged, this, &TrayMenu::followAutoRecord);
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        open_ = true;
        showLines();
    });
    connect(menu_, &QMenu::aboutToHide, this, [this] { open_ = false; });
    // A left click (the panel's Activate) opens the window; the menu is on the other button.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) &&
            actions_.openMainWindow) {
            actions_.openMainWindow();
        }
    });

    icon_->setToolTip(QStringLiteral("Sesvira"));
    icon_->setContextMenu(menu_);
    // Fills the state block and sets the first picture before the icon is shown.
    followState();
    icon_->show();
}

TrayMenu::~TrayMenu() {
    // The state items not in the menu at the moment have no other owner.
    for (QAction* item : {start_, recordingLine_, notes_, stop_, finishingLine_}) {
        // Removing an item that is not in the menu does nothing, so the current block and the
        // unused items are treated alike.
        menu_->removeAction(item);
        delete item;
    }
    // The menu has no parent, and setContextMenu does not take ownership. The fixed items are its
    // children and go with it.
    delete menu_;
}

// With an app "Test", a start at 12:05 UTC and a German clock two hours ahead, this gives
// "Aufnahme läuft (Test) seit 14:05". Without an app the bracket is left out.
QString TrayMenu::recordingLine(const RecorderState& state) {
    QString line = QStringLiteral("Aufnahme läuft");
    if (state.app()) {
        line += QStringLiteral(" (%1)").arg(*state.app());
    }
    // The start is kept in UTC; the user reads the clock on the wall.
    return line + QStringLiteral(" seit ") +
           QLocale().toString(state.since().toLocalTime().time(), QLocale::ShortFormat);
}

QString TrayMenu::finishingLine(const std::optional<Finishing>& finishing) {
    // Only "%1" is replaced; the last "%" has no digit after it and stays, so 40 gives "… 40 %".
    return QStringLiteral("Aufnahme wird verarbeitet … %1 %").arg(RecorderBar::finishingPercent(finishing));
}

// The item comes without a parent: the caller must give it one, as addButton does, or delete it,
// as the destructor does for the state items.
QAction* TrayMenu::makeButton(const QString& text, std::function<void()> action) {
    auto* item = new QAction(text);
    connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    return item;
}

QAction* TrayMenu::addButton(const QString& text, std::function<void()> action) {
    QAction* item = makeButton(text, std::move(action));
    item->setParent(menu_);
    menu_->addAction(item);
    return item;
}

// Information lines show the state; they do nothing when chosen.
QAction* TrayMenu::makeLine() {
    auto* item = new QAction;
    item->setEnabled(false);
    return item;
}

// The state block, the lines and the icon change with the recorder state; the rest of the menu stays.
void TrayMenu::followState() {
    const auto& state = model_.recorder().state();
    // The items wanted for the state: idle gives only the start item, recording gives its line,
    // the notes item and the stop item.
    std::vector<QAction*> block;
    if (state.isIdle()) {
        block = {start_};
    } else if (state.isRecording()) {
        block = {recordingLine_, notes_, stop_};
    } else {
        // Whatever is neither idle nor recording gets the finishing line.
        block = {finishingLine_};
    }
    // Before the insertion, so a line already has its text when it enters the menu.
    showLines();
    // The menu is touched only when the set of items differs; a change within the same kind of
    // state renews just the text.
    if (block != block_) {
        for (QAction* item : block_) {
            menu_->removeAction(item);
        }
        menu_->insertActions(blockEnd_, QList<QAction*>(block.begin(), block.end()));
        block_ = std::move(block);
    }

    iconName_ = state.isRecording() ? QStringLiteral("record.circle.fill") : QStringLiteral("waveform");
    const AppIcons::Tray kind = state.isRecording()   ? AppIcons::Tray::recording
                                : state.isFinishing() ? AppIcons::Tray::finishing
                                                      : AppIcons::Tray::idle;
    // iconKind_ starts as idle, so without iconSet_ a program starting idle would never set its
    // first icon.
    if (!iconSet_ || kind != iconKind_) {
        icon_->setIcon(AppIcons::tray(kind));
        iconKind_ = kind;
        iconSet_ = true;
    }
}

void TrayMenu::followAutoRecord() {
    // A click on the item changes the setting, and that change comes back here; equal values end
    // the round.
    if (autoRecord_->isChecked() != model_.settings().autoRecord()) {
        autoRecord_->setChecked(model_.settings().autoRecord());
    }
}

// Idle needs no work, as the start item's text is fixed.
void TrayMenu::showLines() {
    const auto& state = model_.recorder().state();
    if (state.isRecording()) {
        setText(recordingLine_, menuText(recordingLine(state)));
    } else if (state.isFinishing()) {
        setText(finishingLine_, menuText(finishingLine(model_.recorder().finishing())));
    }
}

QStringList TrayMenu::itemTexts() {
    // The finishing line may be old, since progress is skipped while the menu is closed.
    showLines();
    QStringList texts;
    for (const QAction* item : menu_->actions()) {
        texts.append(item->isSeparator() ? QString() : item->text());
    }
    return texts;
}

// Compares the whole text, with any "&" doubled as in the menu. State items outside the current
// block are not found and give null.
QAction* TrayMenu::action(const QString& text) const {
    for (QAction* item : menu_->actions()) {
        if (item->text() == text) {
            return item;
        }
    }
    return nullptr;
}

} // namespace Sesvira
