/*
 * Edits the connection to an external AI server, tests it and shows what the test found. RemoteAI
 * holds the values: typing in a field writes to it, and its change signals bring the stored values
 * back into the fields through updateFields. The key is the exception, as it is collected in its
 * field and handed over by commitKey. A check runs asynchronously and leaves its outcome in
 * check_, from which updateCheck fills the model menus and updateStatus builds the result lines.
 * Switching the server on passes through a confirmation, switching it off also moves remote
 * selections back to local entries.
 */
#include "Sesvira/views/settings/RemoteSettings.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "Sesvira/views/common/Symbols.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/EngineManager.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

using SesviraKit::RemoteAI;
using namespace SettingsForm;

namespace {

// Narrows a half-open range from both ends, so " whisper-1 " gives "whisper-1" and a text of
// blanks alone ends with begin equal to end, which yields an empty string. Line breaks and other
// white space stay.
QString trimSpacesAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin);
}

// A row of an icon and a text in one colour.
QWidget* statusLabel(const QString& symbol, const QString& text, const QColor& color, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(row);
    icon->setPixmap(Symbols::icon(symbol, color).pixmap(16, 16));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon);
    QLabel* label = coloured(text, color, row);
    label->setObjectName(QStringLiteral("RemoteSettings.statusText"));
    layout->addWidget(label, 1);
    return row;
}

// The first local entry of the catalogue that is ready, else the first local entry.
template <typename Info, typename Manager> QString firstReadyLocal(const Manager& manager) {
    // Without any local entry the current selection is handed back, so the caller's assignment
    // then leaves the choice as it was.
    const auto local = Info::local();
    for (const auto& candidate : local) {
        if (manager.isReady(candidate)) {
            return candidate.id;
        }
    }
    return local.empty() ? manager.selectedID() : local.front().id;
}

// Typing writes to RemoteAI, whose change signal leads back here with the text the field already
// shows. Setting it again would move the cursor to the end in the middle of a word, so equal text
// is skipped.
void setTextKeepingCursor(QLineEdit* field, const QString& text) {
    if (field->text() != text) {
        field->setText(text);
    }
}

} // namespace

// Builds the four sections from top to bottom and connects them. The first updateFields and
// updateEnabled come last because they touch widgets from several sections, and because the
// signals report later changes but not the values present at the start.
RemoteSettings::RemoteSettings(AppModel& model, RemoteAI& remote, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , remote_(remote) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(18);

    // 1 the switch
    auto* first =
        new Section(QString(),
                    QStringLiteral("Für Firmen mit eigenem KI-Server, z. B. LiteLLM, Azure OpenAI oder "
                                   "Ollama. Sesvira spricht die OpenAI-Schnittstelle. Ab Werk bleibt alles "
                                   "auf deinem Computer."),
                    this);
    toggle_ = new QCheckBox(QStringLiteral("Externen Server nutzen"), first);
    toggle_->setObjectName(QStringLiteral("RemoteSettings.enableBinding"));
    first->addRow(toggle_);
    column->addWidget(first);
    connect(toggle_, &QCheckBox::clicked, this, [this](bool on) {
        // Qt has already flipped the box when clicked arrives, so it is first set back to the
        // stored state. Switching on thus shows no tick until the user has confirmed and
        // enabledChanged reaches updateEnabled. Calling setChecked does not emit clicked, so this
        // causes no loop.
        toggle_->setChecked(remote_.enabled());
        setEnableBinding(on);
    });

    // 2 server
    server_ = new Section(
        QStringLiteral("Server"),
        QStringLiteral("Die Adresse mit „/v1“ am Ende, so wie in den OpenAI-Programmbibliotheken. "
                       "Der Schlüssel liegt im Schlüsselbund dieses Computers. Ohne „https“ nur im "
                       "eigenen Netz."),
        this);
    address_ = new SubmitField;
    address_->setObjectName(QStringLiteral("RemoteSettings.baseURL"));
    address_->setPlaceholderText(QStringLiteral("https://ki.example.com/v1"));
    server_->addRow(labelledRow(QStringLiteral("Adresse"), address_));

    key_ = new SubmitField;
    key_->setObjectName(QStringLiteral("RemoteSettings.apiKey"));
    key_->setEchoMode(QLineEdit::Password);
    server_->addRow(labelledRow(QStringLiteral("API-Schlüssel"), key_));
    keychainError_ = coloured(QString(), red(), server_);
    keychainError_->setObjectName(QStringLiteral("RemoteSettings.keychainError"));
    useCaptionFont(keychainError_);
    server_->addRow(keychainError_);
    keyLocked_ = new QWidget(server_);
    keyLocked_->setObjectName(QStringLiteral("RemoteSettings.keyLocked"));
    auto* lockedRow = new QHBoxLayout(keyLocked_);
    lockedRow->setContentsMargins(0, 0, 0, 0);
    QLabel* lockedText =
        coloured(QStringLiteral("Ein API-Schlüssel ist gespeichert, aber der Schlüsselbund ist "
                                "gesperrt. Entsperre ihn, damit Sesvira den Schlüssel lesen "
                                "kann."),
                 orange(), keyLocked_);
    useCaptionFont(lockedText);
    lockedRow->addWidget(lockedText, 1);
    unlock_ = button(QStringLiteral("Schlüsselbund entsperren"));
    unlock_->setObjectName(QStringLiteral("RemoteSettings.unlockKeyring"));
    lockedRow->addWidget(unlock_, 0, Qt::AlignTop);
    server_->addRow(keyLocked_);
    // Nothing is refreshed here directly; the row disappears when keyLockedChanged leads to
    // updateFields and the key is no longer locked.
    connect(unlock_, &QPushButton::clicked, &remote_, &RemoteAI::askKeyringAgain);

    transcription_ = new SubmitField;
    transcription_->setObjectName(QStringLiteral("RemoteSettings.transcriptionModel"));
    transcription_->setPlaceholderText(QStringLiteral("z. B. whisper-1"));
    transcriptionMenu_ = modelMenu();
    transcriptionMenu_->setObjectName(QStringLiteral("RemoteSettings.transcriptionMenu"));
    auto* transcriptionRow = new QHBoxLayout;
    transcriptionRow->addWidget(labelledRow(QStringLiteral("Modell für Transkription"), transcription_), 1);
    transcriptionRow->addWidget(transcriptionMenu_);
    server_->addRow(transcriptionRow);

    chat_ = new SubmitField;
    chat_->setObjectName(QStringLiteral("RemoteSettings.chatModel"));
    chat_->setPlaceholderText(QStringLiteral("z. B. gpt-4o-mini"));
    chatMenu_ = modelMenu();
    chatMenu_->setObjectName(QStringLiteral("RemoteSettings.chatMenu"));
    auto* chatRow = new QHBoxLayout;
    chatRow->addWidget(labelledRow(QStringLiteral("Modell für Zusammenfassungen"), chat_), 1);
    chatRow->addWidget(chatMenu_);
    server_->addRow(chatRow);
    column->addWidget(server_);

    // textEdited reports typing by the user but not setText, so values that updateFields puts into
    // the field are not written back.
    connect(address_, &QLineEdit::textEdited, &remote_, &RemoteAI::setBaseURL);
    // Every assignment rewrites the keyring item, so the key is handed over once, when its editing
    // ends (leaving the field, Enter, closing the sheet), not at every keystroke.
    connect(key_, &QLineEdit::textEdited, this, [this] { keyEdited_ = true; });
    connect(key_, &QLineEdit::editingFinished, this, &RemoteSettings::commitKey);
    connect(transcription_, &QLineEdit::textEdited, &remote_, &RemoteAI::setTranscriptionModel);
    connect(chat_, &QLineEdit::textEdited, &remote_, &RemoteAI::setChatModel);

    // 3 connection check
    checkSection_ = new Section(QString(), QString(), this);
    auto* checkRow = new QHBoxLayout;
    checkButton_ = button(QStringLiteral("Verbindung prüfen"));
    checkButton_->setObjectName(QStringLiteral("RemoteSettings.checkConnection"));
    checkRow->addWidget(checkButton_);
    spinner_ = new QProgressBar;
    spinner_->setObjectName(QStringLiteral("RemoteSettings.spinner"));
    // An equal minimum and maximum of 0 makes the bar a busy indicator without a percentage.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(60, 10);
    spinner_->hide();
    checkRow->addWidget(spinner_);
    cancelCheck_ = button(QStringLiteral("Abbrechen"));
    cancelCheck_->setObjectName(QStringLiteral("RemoteSettings.cancelCheck"));
    cancelCheck_->hide();
    checkRow->addWidget(cancelCheck_);
    checkRow->addStretch(1);
    checkSection_->addRow(checkRow);
    status_ = new QWidget(checkSection_);
    status_->setObjectName(QStringLiteral("RemoteSettings.checkStatus"));
    statusRows_ = new QVBoxLayout(status_);
    statusRows_->setContentsMargins(0, 0, 0, 0);
    statusRows_->setSpacing(4);
    checkSection_->addRow(status_);
    column->addWidget(checkSection_);
    connect(checkButton_, &QPushButton::clicked, this, &RemoteSettings::checkConnection);
    connect(cancelCheck_, &QPushButton::clicked, this, &RemoteSettings::cancelCheck);

    // 4 where it is used
    use_ = new Section(
        QStringLiteral("Verwenden"),
        QStringLiteral("Gewählt gehen die Aufnahme beim Transkribieren und das Transkript mit deinen "
                       "Notizen beim Zusammenfassen an diesen Server. Was dort damit passiert, regelt "
                       "euer Betreiber. Sprechertrennung und Stimmen wiedererkennen laufen weiter auf "
                       "deinem Computer."),
        this);
    use_->addRow(
        plainLabel(QStringLiteral("Wähle „Externer Server“ unter Engines als Transkriptions-Engine, als "
                                  "KI-Modell für Zusammenfassungen oder für beides. Die Hilfe in Sesvira "
                                  "nutzt das gewählte KI-Modell.")));
    openEngines_ = button(QStringLiteral("Engines öffnen"));
    openEngines_->setObjectName(QStringLiteral("RemoteSettings.openEngines"));
    auto* openRow = new QHBoxLayout;
    openRow->addWidget(openEngines_);
    openRow->addStretch(1);
    use_->addRow(openRow);
    column->addWidget(use_);
    connect(openEngines_, &QPushButton::clicked, this, &RemoteSettings::openEngines);
    column->addStretch(1);

    connect(&remote_, &RemoteAI::enabledChanged, this, &RemoteSettings::updateEnabled);
    connect(&remote_, &RemoteAI::baseURLChanged, this, &RemoteSettings::updateFields);
    connect(&remote_, &RemoteAI::apiKeyChanged, this, &RemoteSettings::updateFields);
    connect(&remote_, &RemoteAI::keychainErrorChanged, this, &RemoteSettings::updateFields);
    connect(&remote_, &RemoteAI::keyLockedChanged, this, &RemoteSettings::updateFields);
    connect(&remote_, &RemoteAI::transcriptionModelChanged, this, &RemoteSettings::updateFields);
    connect(&remote_, &RemoteAI::chatModelChanged, this, &RemoteSettings::updateFields);
    updateFields();
    updateEnabled();
}

// The button starts hidden with an empty menu. fillMenu relies on the menu being there and shows
// the button once a check has delivered model ids.
QPushButton* RemoteSettings::modelMenu() {
    QPushButton* menuButton = button(QStringLiteral("Auswählen"));
    menuButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    menuButton->setMenu(new QMenu(menuButton));
    menuButton->hide();
    return menuButton;
}

// Rebuilds one menu from the ids of the last check and hides its button when there are none, be it
// that no check was made, the server gave no list or the list is empty. The member pointer names
// the RemoteAI setter that belongs to the field, so both menus share this code.
void RemoteSettings::fillMenu(QPushButton* menuButton, QLineEdit* field,
                              void (RemoteAI::*write)(const QString&)) {
    QMenu* menu = menuButton->menu();
    menu->clear();
    const bool shown = check_ && check_->ids && !check_->ids->isEmpty();
    if (shown) {
        for (const QString& id : *check_->ids) {
            QAction* action = menu->addAction(id);
            connect(action, &QAction::triggered, this, [this, field, write, id] {
                // setText emits no textEdited, so the connection that stores typed text does not
                // fire and the choice has to be written to RemoteAI as well.
                field->setText(id);
                (remote_.*write)(id);
            });
        }
    }
    menuButton->setVisible(shown);
}

// Can be called at any time and any number of times, since it does nothing unless the key was
// edited since the last call. That lets leaving the field, hiding the tab, starting a check and
// destruction all use it.
void RemoteSettings::commitKey() {
    if (!keyEdited_) {
        return;
    }
    // Cleared before the key is stored, because a change signal from the setter leads to
    // updateFields, which skips the key field as long as the flag is set.
    keyEdited_ = false;
    remote_.setApiKey(key_->text());
}

void RemoteSettings::hideEvent(QHideEvent* event) {
    // Catches a key whose editing has not ended when the tab or its window is hidden.
    commitKey();
    QWidget::hideEvent(event);
}

RemoteSettings::~RemoteSettings() {
    // Runs while the key field still exists, as child widgets are deleted later, in the QWidget
    // destructor. RemoteAI is held by reference and must therefore outlive this widget.
    commitKey();
}

// The two directions differ: off takes effect at once, on merely opens the question, and RemoteAI
// is enabled from the button handler after "Einschalten".
void RemoteSettings::setEnableBinding(bool on) {
    if (!on) {
        disableServer();
        return;
    }
    confirmEnable_ = true;
    // The box is built on first use and then reused, so its connections are made once and one
    // click is not handled twice.
    if (!confirm_) {
        confirm_ = new QMessageBox(QMessageBox::Question, QStringLiteral("Externen Server nutzen?"),
                                   QStringLiteral("Externen Server nutzen?"), QMessageBox::NoButton, this);
        confirm_->setObjectName(QStringLiteral("RemoteSettings.confirmEnable"));
        confirm_->setInformativeText(QStringLiteral(
            "Wählst du danach „Externer Server“ als Engine oder KI-Modell, schickt Sesvira Aufnahmen, "
            "Transkripte und Notizen an den Server, den du hier einträgst. Nutze nur einen Server, den "
            "deine Firma freigegeben hat. Die Teilnehmer deiner Meetings sollten wissen, dass ihre "
            "Gespräche dort verarbeitet werden."));
        QPushButton* yes = confirm_->addButton(QStringLiteral("Einschalten"), QMessageBox::AcceptRole);
        QPushButton* no = confirm_->addButton(QStringLiteral("Abbrechen"), QMessageBox::RejectRole);
        confirm_->setDefaultButton(yes);
        confirm_->setEscapeButton(no);
        connect(confirm_, &QMessageBox::buttonClicked, this, [this, yes](QAbstractButton* clicked) {
            confirmEnable_ = false;
            if (clicked == yes) {
                remote_.setEnabled(true);
            }
        });
        // Resets the flag for endings that come without a button click too.
        connect(confirm_, &QDialog::finished, this, [this] { confirmEnable_ = false; });
    }
    // open() returns at once instead of waiting for an answer, so code after it could not know the
    // user's choice.
    confirm_->open();
}

// Switches the server off, forgets the last check so that its result and menus do not reappear
// when the server is switched on again, and then replaces remote selections. Engine and summary
// model are tested separately, since one may be remote while the other is local.
void RemoteSettings::disableServer() {
    remote_.setEnabled(false);
    check_.reset();
    updateCheck();

    SesviraKit::EngineManager& engines = model_.engines();
    // The selection can be empty, hence the test before isRemote. A local engine stays as chosen;
    // a remote one gives way to the first local engine that is ready or, if none is, to the first
    // local one.
    if (const auto engine = engines.selected(); engine && engine->isRemote()) {
        engines.setSelectedID(firstReadyLocal<SesviraKit::EngineInfo>(engines));
    }
    SesviraKit::SummaryManager& summaries = model_.summaries();
    if (const auto summary = summaries.selectedModel(); summary && summary->isRemote()) {
        summaries.setSelectedID(firstReadyLocal<SesviraKit::SummaryModelInfo>(summaries));
    }
}

// Starts one check at a time and returns before the answer is there. Until the callback or
// cancelCheck clears checking_, the button is disabled and the spinner and cancel button show.
void RemoteSettings::checkConnection() {
    if (checking_) {
        return;
    }
    // The check uses the key as typed, also when the button was pressed without leaving the field.
    commitKey();
    checking_ = true;
    updateCheck();
    // Not cancelled when the tab goes; the result is then dropped.
    QPointer<RemoteSettings> self(this);
    // A fresh token for each run, because the one from an earlier run may already be cancelled.
    // The callback keeps its own copy, so it asks about its own run and not about one started
    // later.
    checkToken_ = SesviraKit::CancelToken();
    const SesviraKit::CancelToken token = checkToken_;
    remote_.checkServer(
        [self, token](RemoteAI::ServerCheck found) {
            // The widget is tested first, as nothing of it may be touched once it is gone. After a
            // cancel the state was already reset by cancelCheck, and a late answer must not
            // overwrite it or the result of a newer check.
            if (!self || token.isCancelled()) {
                return;
            }
            if (found.failure) {
                // A failure leaves the third member empty, which updateStatus takes as the sign to
                // show the error text alone. On success the ids may still be missing, when the
                // server answers but offers no model list.
                self->check_ = Check{std::nullopt, *found.failure, std::nullopt};
            } else {
                self->check_ = Check{found.models, QString(), found};
            }
            self->checking_ = false;
            self->updateCheck();
        },
        token);
}

void RemoteSettings::cancelCheck() {
    if (!checking_) {
        return;
    }
    // The interface returns to idle right here without waiting for the callback. The outcome of an
    // earlier check is dropped too, so the status area is empty afterwards.
    checkToken_.cancel();
    checking_ = false;
    check_.reset();
    updateCheck();
}

void RemoteSettings::openEngines() {
    if (model_.windows().settingsTab() != SettingsTab::engines) {
        model_.windows().setSettingsTab(SettingsTab::engines);
    }
}

// Compares the names as entered, less blanks at the ends, with the server's ids, minding case.
// With the ids "whisper-1" and "llama3", the entries "whisper-1 " and "gpt-4o-mini" give
// "gpt-4o-mini". Empty entries are skipped, and a missing name entered in both fields is listed
// twice.
QStringList RemoteSettings::missingModels(const QStringList& ids, const QString& transcriptionModel,
                                          const QString& chatModel) {
    QStringList missing;
    for (const QString& raw : {transcriptionModel, chatModel}) {
        const QString name = trimSpacesAndTabs(raw);
        if (!name.isEmpty() && !ids.contains(name, Qt::CaseSensitive)) {
            missing << name;
        }
    }
    return missing;
}

// Follows the stored state and not the click, so the sections appear only after RemoteAI has
// really been enabled.
void RemoteSettings::updateEnabled() {
    const bool on = remote_.enabled();
    toggle_->setChecked(on);
    server_->setVisible(on);
    checkSection_->setVisible(on);
    use_->setVisible(on);
}

// Brings fields, key hints and button in line with RemoteAI, whichever of the connected values
// changed. It ends with updateStatus because the lines on missing models and the hint to enter a
// name depend on the current model fields.
void RemoteSettings::updateFields() {
    setTextKeepingCursor(address_, remote_.baseURL());
    // A key being typed stays; one that arrives from the keyring meanwhile shows after it.
    if (!keyEdited_) {
        setTextKeepingCursor(key_, remote_.apiKey());
    }
    setTextKeepingCursor(transcription_, remote_.transcriptionModel());
    setTextKeepingCursor(chat_, remote_.chatModel());
    // An empty field would say there is no key; a locked keyring only hides it.
    const bool locked = remote_.isKeyLocked();
    key_->setPlaceholderText(locked ? QStringLiteral("gespeichert, Schlüsselbund gesperrt")
                                    : QStringLiteral("leer, wenn der Server keinen braucht"));
    keyLocked_->setVisible(locked);
    keychainError_->setText(remote_.keychainError());
    keychainError_->setVisible(!remote_.keychainError().isEmpty());
    // Needs an address that RemoteAI can turn into a URL. The same condition stands in
    // updateCheck, since either the address or the running check may change; keep both alike.
    checkButton_->setEnabled(!checking_ && remote_.serverURL().has_value());
    updateStatus();
}

// Has to follow each change of checking_ or check_, as neither sends a signal of its own.
void RemoteSettings::updateCheck() {
    checkButton_->setEnabled(!checking_ && remote_.serverURL().has_value());
    spinner_->setVisible(checking_);
    cancelCheck_->setVisible(checking_);
    fillMenu(transcriptionMenu_, transcription_, &RemoteAI::setTranscriptionModel);
    fillMenu(chatMenu_, chat_, &RemoteAI::setChatModel);
    updateStatus();
}

// Throws away the old lines and builds new ones from check_ and the current model names, so it can
// be called repeatedly. The order is fixed: overall result, note on the model list, names missing
// from it, then one line each for transcription and summaries.
void RemoteSettings::updateStatus() {
    while (QLayoutItem* item = statusRows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deferred deletion leaves the widget alive until the event loop runs again, so it is
            // hidden to keep it from showing beside the new lines. The layout item does not own
            // the widget and is deleted separately.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (!check_) {
        status_->hide();
        return;
    }
    status_->show();
    auto add = [this](QWidget* row) {
        statusRows_->addWidget(row);
        row->show();
    };
    if (!check_->found) {
        add(statusLabel(QStringLiteral("exclamationmark.triangle.fill"), check_->error, red(), status_));
        return;
    }
    const RemoteAI::ServerCheck& found = *check_->found;
    // A model list or one working ability is enough to count as connected, so a server that can do
    // just one of the two jobs is still shown in green here.
    const bool works =
        check_->ids || found.transcription == RemoteAI::Ability::yes || found.chat == RemoteAI::Ability::yes;
    // Tests that a list came, not that it has entries: an empty list still reads as connected with
    // a count of 0, while fillMenu keeps the menus hidden.
    if (check_->ids) {
        add(statusLabel(QStringLiteral("checkmark.circle.fill"),
                        QStringLiteral("Verbunden. Der Server bietet %1 an.")
                            .arg(SesviraKit::Format::count(check_->ids->size(), QStringLiteral("Modell"),
                                                           QStringLiteral("Modelle"))),
                        green(), status_));
    } else if (works) {
        // whisper-server lists no models and transcribes all the same.
        add(statusLabel(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Verbunden."), green(),
                        status_));
    } else {
        add(statusLabel(
            QStringLiteral("exclamationmark.triangle.fill"),
            QStringLiteral("Der Server antwortet, aber er transkribiert nicht und fasst nicht zusammen."),
            orange(), status_));
    }
    // The note on the model list matters only when no list came, and is left out if it has no
    // text.
    if (!check_->ids && !found.modelsNote.isEmpty()) {
        QLabel* row = coloured(found.modelsNote, secondary(), status_);
        row->setObjectName(QStringLiteral("RemoteSettings.modelsNote"));
        useCalloutFont(row);
        add(row);
    }
    if (check_->ids) {
        // Read anew on every change of the fields; the ids stay those of the last check.
        for (const QString& name :
             missingModels(*check_->ids, remote_.transcriptionModel(), remote_.chatModel())) {
            QLabel* row = coloured(QStringLiteral("„%1“ steht nicht in der Liste des Servers.").arg(name),
                                   orange(), status_);
            row->setObjectName(QStringLiteral("RemoteSettings.missing"));
            useCalloutFont(row);
            add(row);
        }
    }
    // What works and what does not, each with its reason.
    const auto ability = [&](const QString& what, RemoteAI::Ability able, const QString& yes,
                             const QString& text, const QString& configured, const QString& probed) {
        // A working ability can still lack a configured model, as the check may have tried one of
        // its own. With an empty field and "whisper-1" as the probed model the line reads
        // "Transkription: funktioniert. Trage oben noch den Modellnamen ein, z. B. „whisper-1“."
        // Any other value than yes shows the reason supplied by the check in orange.
        if (able == RemoteAI::Ability::yes) {
            QString line = what + yes;
            if (configured.trimmed().isEmpty()) {
                line += QStringLiteral(" Trage oben noch den Modellnamen ein, z. B. „%1“.").arg(probed);
            }
            add(statusLabel(QStringLiteral("checkmark.circle.fill"), line, green(), status_));
        } else {
            add(statusLabel(QStringLiteral("exclamationmark.triangle.fill"), what + text, orange(), status_));
        }
    };
    ability(QStringLiteral("Transkription: "), found.transcription, QStringLiteral("funktioniert."),
            found.transcriptionText, remote_.transcriptionModel(), found.transcriptionProbeModel);
    ability(QStringLiteral("Zusammenfassungen: "), found.chat, QStringLiteral("funktionieren."),
            found.chatText, remote_.chatModel(), found.chatProbeModel);
}

} // namespace Sesvira
