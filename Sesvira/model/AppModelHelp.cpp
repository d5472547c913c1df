// Self-diagnosis for the help window: findings, their actions and the state report.
#include "Sesvira/model/AppModel.h"

#include "Sesvira/recording/MeetingApp.h"
#include "Sesvira/recording/WindowTitles.h"
#include "Sesvira/services/BuildInfo.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/ai/SummaryModelInfo.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/models/ModelInstalls.h"
#include "SesviraKit/platform/pulse/PulseContext.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/EngineManager.h"

#include <QDir>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>

#include <algorithm>

namespace Sesvira {

namespace {

QString onOff(bool value) {
    return value ? QStringLiteral("an") : QStringLiteral("aus");
}

// Converts to local time first, so a moment held in UTC reads like the clock on the user's desk,
// then uses the short formats of the default locale.
QString dateText(const QDateTime& moment) {
    const QLocale locale;
    const QDateTime local = moment.toLocalTime();
    return locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(local.time(), QLocale::ShortFormat);
}

// Cloud folders on Linux: a gvfs mount, or a folder of one of the common sync clients.
bool inCloudFolder(const QString& folder) {
    // Makes a relative folder absolute and removes ".." and doubled slashes as text only. Symbolic
    // links stay unresolved, so a link pointing into a sync folder is judged by its own path.
    const QString path = QDir::cleanPath(QDir(folder).absolutePath());
    if (path.contains(QLatin1String("/gvfs/"))) {
        return true;
    }
    static const QStringList clients{QStringLiteral("Dropbox"),      QStringLiteral("Nextcloud"),
                                     QStringLiteral("ownCloud"),     QStringLiteral("OneDrive"),
                                     QStringLiteral("Google Drive"), QStringLiteral("pCloudDrive")};
    // Compares whole path components, case-sensitively: /home/a/Dropbox/Calls matches, while
    // /home/a/Dropbox-old does not. The position in the path does not matter.
    const QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return std::any_of(components.begin(), components.end(),
                       [](const QString& c) { return clients.contains(c); });
}

// Builds a finding that always carries one labelled action. The id is a fixed ASCII key that tells
// findings apart independently of the German texts.
HelpFinding finding(const char* id, HelpFinding::Level level, const QString& title, const QString& detail,
                    const QString& label, HelpFinding::Action action) {
    return {QString::fromLatin1(id), level, title, detail, HelpFinding::LabelledAction{label, action}};
}

// The tab has a meaning only together with the kind settings; performFindingAction reads it in
// that case alone.
HelpFinding::Action settingsAction(SettingsTab tab) {
    return {HelpFinding::Action::Kind::settings, tab};
}

} // namespace

// Takes one snapshot of what the sound server and the display offer. It asks the system anew on
// each call, so callers that need several consistent answers should read once and pass the result
// on.
HelpSystemState HelpSystemState::read() {
    HelpSystemState state;
    try {
        const auto sources = SesviraKit::Pulse::Context::shared().sources();
        // A monitor source plays back what an output emits and carries no voice, so it does not
        // count. With only monitors, or no sources at all, any_of yields false and the microphone
        // finding appears.
        state.microphoneAllowed =
            std::any_of(sources.begin(), sources.end(),
                        [](const SesviraKit::Pulse::DeviceInfo& d) { return !d.isMonitor(); });
    } catch (const std::exception&) {
        // A sound server that cannot be reached is treated like a missing microphone, so the help
        // window still gets its findings instead of an exception.
        state.microphoneAllowed = false;
    }
    state.accessibilityTrusted = WindowTitles().isAvailable();
    return state;
}

// Convenience form for a live check. Code that already holds a snapshot uses the other overload,
// as helpStatusReport does.
QList<HelpFinding> AppModel::helpFindings() const {
    return helpFindings(HelpSystemState::read());
}

// Computes the findings from scratch out of settings, installed models, the remote server state
// and the given snapshot; nothing is cached. The order of the blocks is the order of the list:
// first the warnings, then the hints of level info. An empty list means that no check struck.
QList<HelpFinding> AppModel::helpFindings(const HelpSystemState& system) const {
    using Level = HelpFinding::Level;
    QList<HelpFinding> findings;
    const auto& known = MeetingApp::knownApps();
    // Walks the known apps instead of testing whether watchedApps_ is empty: a stored key that
    // belongs to no known app must not count as a ticked one.
    const bool anyWatched = std::any_of(known.begin(), known.end(), [&](const MeetingApp& app) {
        return settings_->watchedApps_.contains(app.keyPrefix);
    });
    const bool browserWatched = std::any_of(known.begin(), known.end(), [&](const MeetingApp& app) {
        return app.isBrowser && settings_->watchedApps_.contains(app.keyPrefix);
    });
    SesviraKit::RemoteAI& remote = SesviraKit::RemoteAI::shared();

    if (!folderIsChosen()) {
        findings.append(finding("folder", Level::warning, QStringLiteral("Kein Aufnahmeordner gewählt"),
                                QStringLiteral("Ohne Ordner nimmt Sesvira nicht auf."),
                                QStringLiteral("Ordner wählen …"), {HelpFinding::Action::Kind::folder}));
    }
    if (!system.microphoneAllowed) {
        findings.append(finding("microphone", Level::warning, QStringLiteral("Kein Zugriff aufs Mikrofon"),
                                QStringLiteral("Ohne diese Freigabe fehlt deine Stimme in der Aufnahme."),
                                QStringLiteral("Toneinstellungen öffnen"),
                                {HelpFinding::Action::Kind::microphone}));
    }
    // Excludes the "auto-off" finding below, which needs the same switch to be off, so at most one
    // of the two appears.
    if (settings_->autoRecord_ && !anyWatched) {
        findings.append(
            finding("no-apps", Level::warning, QStringLiteral("Keine Meeting-App ausgewählt"),
                    QStringLiteral("Die automatische Aufnahme ist an, aber keine App ist angehakt."),
                    QStringLiteral("Einstellungen öffnen"), settingsAction(SettingsTab::general)));
    }
    // Both may be empty when nothing is selected; the remote checks then skip that side, and the
    // engine and model findings further down cover what is not installed.
    const auto engine = engines().selected();
    const auto model = summaries().selectedModel();
    // What the connection check or a job found comes first; only without it is something missing.
    const QString missing = QStringLiteral(
        "Als Engine oder Modell ist „Externer Server“ gewählt, aber Adresse oder Modellname fehlen.");
    QStringList reasons;
    // The server matters only if the selected engine really uses it. A half-configured server that
    // nobody selected raises no warning.
    if (engine && engine->isRemote() && !remote.canTranscribe()) {
        const QString refusal = remote.transcriptionRefusal();
        reasons << (refusal.isEmpty() ? missing : refusal);
    }
    if (model && model->isRemote() && !remote.canChat()) {
        const QString refusal = remote.chatRefusal();
        // Transcription and chat often fail for the same reason, and the sentence should then
        // appear once. If both refusals are empty, the first check adds the missing text and this
        // one finds it already there; with two different refusals both are kept.
        if (!reasons.contains(refusal.isEmpty() ? missing : refusal)) {
            reasons << (refusal.isEmpty() ? missing : refusal);
        }
    }
    if (!reasons.isEmpty()) {
        // Both sides share one finding, with the reasons joined into one detail text, because the
        // same settings tab serves both.
        findings.append(finding("remote", Level::warning, QStringLiteral("Externer Server nicht bereit"),
                                reasons.join(QLatin1Char(' ')), QStringLiteral("Externe KI öffnen"),
                                settingsAction(SettingsTab::remote)));
    }
    const auto& catalogue = SesviraKit::EngineInfo::all();
    // One ready engine anywhere in the catalogue is enough to keep this silent, even if the
    // selected one is not ready. The status report shows that case on its engine line.
    if (std::none_of(catalogue.begin(), catalogue.end(),
                     [&](const SesviraKit::EngineInfo& e) { return engines().isReady(e); })) {
        findings.append(finding("engine", Level::warning,
                                QStringLiteral("Keine Transkriptions-Engine installiert"),
                                QStringLiteral("Aufnehmen geht, aber ohne Engine entsteht kein Transkript."),
                                QStringLiteral("Engines öffnen"), settingsAction(SettingsTab::engines)));
    }
    if (!settings_->autoRecord_) {
        findings.append(
            finding("auto-off", Level::info, QStringLiteral("Automatische Aufnahme ist ausgeschaltet"),
                    QStringLiteral("Meetings startest du so selbst."), QStringLiteral("Einstellungen öffnen"),
                    settingsAction(SettingsTab::general)));
    }
    // Asks for the model the assistant would use, not for the selected one, so this finding agrees
    // with the model line of the status report.
    if (!summaries().assistantModel()) {
        findings.append(finding(
            "llm", Level::info, QStringLiteral("Kein KI-Modell installiert"),
            QStringLiteral("Für Zusammenfassungen und ausführliche Antworten der Hilfe ein Modell laden."),
            QStringLiteral("Engines öffnen"), settingsAction(SettingsTab::engines)));
    }
    // All three conditions are needed: without the Meet filter or without a watched browser,
    // unreadable window titles change nothing for the user.
    if (settings_->browserMeetOnly_ && browserWatched && !system.accessibilityTrusted) {
        findings.append(
            finding("ax", Level::info, QStringLiteral("Google Meet ohne Fenstertitel"),
                    QStringLiteral("Ohne X-Anzeige (X11 oder XWayland) liest Sesvira keine Fenstertitel; "
                                   "dann startet jede Website mit Mikrofon die Aufnahme."),
                    QStringLiteral("Einstellungen öffnen"), settingsAction(SettingsTab::general)));
    }
    return findings;
}

// Forwards every observed change as findingsChanged without computing anything; listeners then
// call helpFindings again. Call it once, after the settings and both managers exist, since a
// second call would connect every signal twice.
void AppModel::watchFindings() {
    // The folder announces it itself, also for an equal assignment.
    for (auto signal : {&UserSettings::autoRecordChanged, &UserSettings::watchedAppsChanged,
                        &UserSettings::browserMeetOnlyChanged}) {
        // The loop works because these signals have the same signature and so share one pointer
        // type. A signal with other parameters needs a connect of its own.
        connect(settings_.get(), signal, this, &AppModel::findingsChanged);
    }
    // The casts give both managers their common base type, which the braced list needs and which
    // declares the two signals.
    for (SesviraKit::ModelInstalls* installs : {static_cast<SesviraKit::ModelInstalls*>(engines_),
                                                static_cast<SesviraKit::ModelInstalls*>(summaries_)}) {
        // Installing or removing a model can change the "engine" and "llm" findings; a new
        // selection can change "remote", which looks at the selected engine and model.
        connect(installs, &SesviraKit::ModelInstalls::installedChanged, this, &AppModel::findingsChanged);
        connect(installs, &SesviraKit::ModelInstalls::selectedIDChanged, this, &AppModel::findingsChanged);
    }
    SesviraKit::RemoteAI& remote = SesviraKit::RemoteAI::shared();
    for (auto signal :
         {&SesviraKit::RemoteAI::enabledChanged, &SesviraKit::RemoteAI::baseURLChanged,
          &SesviraKit::RemoteAI::chatModelChanged, &SesviraKit::RemoteAI::transcriptionModelChanged,
          &SesviraKit::RemoteAI::readinessChanged}) {
        // Covers the inputs of the "remote" finding: the switch, the address, both model names,
        // and what a check or job found out about the server.
        connect(&remote, signal, this, &AppModel::findingsChanged);
    }
    // A microphone plugged in or out.
    try {
        // The member holds on to the subscription beyond this method. Subscribing can throw when
        // no sound server is running; the connections made above stay in place then.
        soundWatch_ = SesviraKit::Pulse::Context::shared().subscribe(
            this, [this](const SesviraKit::Pulse::Event& event) {
                // Only a source that appears or disappears can change whether a microphone exists.
                // Plain changes, such as moving a volume slider, arrive often and would recompute
                // the findings for nothing.
                if (event.facility == SesviraKit::Pulse::Event::Facility::source &&
                    event.type != SesviraKit::Pulse::Event::Type::changed) {
                    emit findingsChanged();
                }
            });
    } catch (const std::exception& error) {
        SV_LOG_INFO() << QStringLiteral("Tonserver nicht erreichbar, Mikrofone werden nicht beobachtet: %1")
                             .arg(SesviraKit::describe(error));
    }
}

// Carries out the action of a finding. The switch has no default branch, so a compiler can warn
// when a new kind is added but not handled here.
void AppModel::performFindingAction(const HelpFinding::Action& action) {
    switch (action.kind) {
    case HelpFinding::Action::Kind::folder:
        windows_->setSheet(Sheet::folder);
        return;
    case HelpFinding::Action::Kind::settings:
        openSettings(action.tab);
        return;
    case HelpFinding::Action::Kind::microphone:
        // The sound settings of the desktop, whichever is installed; an argument list, never a shell.
        for (const auto& [program, arguments] :
             {std::pair{QStringLiteral("gnome-control-center"), QStringList{QStringLiteral("sound")}},
              std::pair{QStringLiteral("pavucontrol"), QStringList{}}}) {
            // Yields an empty string if the program is not in the search path; the loop then goes
            // on to the next candidate. Without gnome-control-center, for example, pavucontrol
            // gets its turn.
            const QString path = QStandardPaths::findExecutable(program);
            // Detached, so the settings program outlives Sesvira and nothing waits for it. A true
            // result means only that the process was started.
            if (!path.isEmpty() && QProcess::startDetached(path, arguments)) {
                return;
            }
        }
        return;
    }
}

QString AppModel::helpStatusReport() const {
    return helpStatusReport(HelpSystemState::read(), QDateTime::currentDateTime());
}

// Builds the report as German plain text, one fact per line. Snapshot and time come in as
// parameters, so the text depends on no hidden clock and the microphone line cannot contradict the
// findings at the end.
QString AppModel::helpStatusReport(const HelpSystemState& system, const QDateTime& now) const {
    SesviraKit::RemoteAI& remote = SesviraKit::RemoteAI::shared();
    QStringList lines;
    // The arg call with several strings replaces all markers in one pass, so a percent sign inside
    // a value is not taken for a marker. A missing version or build number shows as a question
    // mark.
    lines << QStringLiteral("Sesvira %1 (Build %2), Download-Version, %3")
                 .arg(BuildInfo::shortVersion().value_or(QStringLiteral("?")),
                      BuildInfo::buildNumber().value_or(QStringLiteral("?")), QSysInfo::prettyProductName());
    lines << QStringLiteral("Jetzt: ") + dateText(now);
    lines << QStringLiteral("Schalter „Meetings automatisch aufnehmen“: %1, wirksam: %2")
                 .arg(onOff(settings_->autoRecord_),
                      settings_->autoRecord_ ? QStringLiteral("ja") : QStringLiteral("nein"));
    lines << QStringLiteral("Vor automatischer Aufnahme nachfragen: ") + onOff(settings_->confirmAutoStart_);
    // Lists the names in the order of the known apps, and leaves out stored keys that match none
    // of them.
    QStringList ticked;
    for (const MeetingApp& app : MeetingApp::knownApps()) {
        if (settings_->watchedApps_.contains(app.keyPrefix)) {
            ticked << app.name;
        }
    }
    lines << QStringLiteral("Angehakte Apps: ") +
                 (ticked.isEmpty() ? QStringLiteral("keine") : ticked.join(QStringLiteral(", ")));
    // meetingStarted records this before it looks at any switch, so a meeting appears here even if
    // it was ignored or its recording declined. That helps to tell a failed detection from a
    // setting that prevented the recording.
    lines << QStringLiteral("Zuletzt erkanntes Meeting seit Start von Sesvira: ") +
                 (recorder_->lastMeeting_ ? recorder_->lastMeeting_->app + QStringLiteral(" am ") +
                                                dateText(recorder_->lastMeeting_->at)
                                          : QStringLiteral("keins"));
    QString recording;
    switch (recorder_->state_.kind()) {
    case RecorderState::Kind::recording:
        recording = QStringLiteral("läuft seit ") + dateText(recorder_->state_.since());
        // The app is optional; without one the line ends after the start time.
        if (recorder_->state_.app()) {
            recording += QStringLiteral(" (") + *recorder_->state_.app() + QLatin1Char(')');
        }
        break;
    case RecorderState::Kind::idle:
        recording = QStringLiteral("keine");
        break;
    case RecorderState::Kind::finishing:
        recording = QStringLiteral("wird gerade verarbeitet");
        break;
    }
    lines << QStringLiteral("Aufnahme: ") + recording;
    // The order matters: an unchosen folder is reported as such before its path is examined. The
    // report states only the kind of folder, never the path itself.
    lines << QStringLiteral("Aufnahmeordner: ") +
                 (!folderIsChosen()                   ? QStringLiteral("nicht gewählt")
                  : inCloudFolder(settings_->folder_) ? QStringLiteral("gewählt, liegt in einem Cloud-Ordner")
                                                      : QStringLiteral("gewählt"));
    lines << QStringLiteral("Mikrofon-Freigabe: ") +
                 (system.microphoneAllowed ? QStringLiteral("erlaubt") : QStringLiteral("abgelehnt"));
    const auto engine = engines().selected();
    // Describes the selected engine, even one that is not ready, whereas the "engine" finding
    // looks at the whole catalogue.
    lines << QStringLiteral("Transkriptions-Engine: ") +
                 (engine
                      ? engine->name +
                            (engines().isReady(*engine) ? QString() : QStringLiteral(" (nicht installiert)"))
                      : QStringLiteral("keine"));
    lines << QStringLiteral("Automatisch transkribieren: %1, automatisch zusammenfassen: %2")
                 .arg(onOff(settings_->autoTranscribe_), onOff(settings_->autoSummarize_));
    const auto assistant = summaries().assistantModel();
    lines << QStringLiteral("KI-Modell für Zusammenfassungen: ") +
                 (assistant ? assistant->name : QStringLiteral("keins installiert"));
    lines << QStringLiteral("Sprecher trennen: %1, Stimmen wiedererkennen: %2")
                 .arg(onOff(settings_->separateSpeakers_), onOff(settings_->recognizeVoices_));
    QString count = QStringLiteral("Aufnahmen: %1").arg(listing_->recordings_.size());
    if (!listing_->recordings_.empty()) {
        // Searches for the latest creation time rather than relying on the order of the list. The
        // check for an empty list above is required, because max_element would return end() and
        // the iterator is dereferenced below.
        const auto newest =
            std::max_element(listing_->recordings_.begin(), listing_->recordings_.end(),
                             [](const auto& a, const auto& b) { return a.created() < b.created(); });
        count += QStringLiteral(", neueste vom ") + dateText(newest->created());
    }
    lines << count;
    auto arranged = [](bool ready) {
        return ready ? QStringLiteral("eingerichtet") : QStringLiteral("nicht eingerichtet");
    };
    // Shows the switch and the two abilities separately, so a server that is switched on but has
    // only a chat model can be recognised.
    lines << QStringLiteral("Externe KI: %1, Transkription über Server: %2, Zusammenfassung über Server: %3")
                 .arg(onOff(remote.enabled()), arranged(remote.canTranscribe()), arranged(remote.canChat()));
    lines << QStringLiteral("Fenstertitel für Google Meet: %1, nur bei Google Meet: %2")
                 .arg(system.accessibilityTrusted ? QStringLiteral("lesbar") : QStringLiteral("nicht lesbar"),
                      onOff(settings_->browserMeetOnly_));
    QStringList found;
    // Uses the same snapshot as the lines above. Titles and details go into the report; ids,
    // levels and actions do not.
    for (const HelpFinding& f : helpFindings(system)) {
        found << f.title + QStringLiteral(" (") + f.detail + QLatin1Char(')');
    }
    lines << QStringLiteral("Auffälligkeiten: ") +
                 (found.isEmpty() ? QStringLiteral("keine") : found.join(QStringLiteral("; ")));
    // Added at the end, so every line gets its dash, whichever branch produced it.
    for (QString& line : lines) {
        line.prepend(QStringLiteral("- "));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace Sesvira
