#pragma once

#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/InstalledStore.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace SesviraKit {

class RemoteAI;

using ProgressTable = QMap<QString, double>;
using TextTable = QMap<QString, QString>;

// The state of the speech engines: install records, running downloads, the hub's newest
// revisions, install errors and the selected engine. Lives on the main thread.
//
// Notification rules: assigning a whole table equal to the current one notifies nobody, any other
// assignment does; changing one entry always notifies; every write of `installed` notifies;
// `selectedID` is written to the settings ("engine") on every assignment and notifies only when it
// changes.
class EngineManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(SesviraKit::InstalledTable installed READ installed WRITE setInstalled NOTIFY installedChanged)
    Q_PROPERTY(SesviraKit::ProgressTable progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(SesviraKit::TextTable latest READ latest WRITE setLatest NOTIFY latestChanged)
    Q_PROPERTY(SesviraKit::TextTable errors READ errors WRITE setErrors NOTIFY errorsChanged)
    Q_PROPERTY(QString selectedID READ selectedID WRITE setSelectedID NOTIFY selectedIDChanged)

public:
    static constexpr const char* selectionKey = "engine";
    static constexpr const char* defaultEngineID = "whisper-large-v3-turbo";

    // Reads the selection and the records of "engines.json", then validates the selection. The
    // external server's switch and readiness come from `server`.
    explicit EngineManager(RemoteAI& server, QObject* parent = nullptr);
    // With the program's one server client.
    explicit EngineManager(QObject* parent = nullptr);

    const InstalledTable& installed() const { return installed_; }
    void setInstalled(const InstalledTable& table);
    void setInstalledEntry(const QString& id, const InstalledEngine& record);
    void removeInstalledEntry(const QString& id);

    const ProgressTable& progress() const { return progress_; }
    void setProgress(const ProgressTable& table);
    void setProgressEntry(const QString& id, double fraction);
    void removeProgressEntry(const QString& id);

    const TextTable& latest() const { return latest_; }
    void setLatest(const TextTable& table);
    void setLatestEntry(const QString& id, const QString& revision);

    const TextTable& errors() const { return errors_; }
    void setErrors(const TextTable& table);
    void setErrorEntry(const QString& id, const QString& text);
    void removeErrorEntry(const QString& id);

    QString selectedID() const { return selectedID_; }
    void setSelectedID(const QString& id);

    // Called after an engine install has succeeded.
    std::function<void(const EngineInfo&)> onInstalled;

    const InstalledStore& store() const { return store_; }

    // The catalogue entry of the selection; nothing for an id the catalogue does not know.
    std::optional<EngineInfo> selected() const;

    // "<AppSupport>/Engines" and its "whisper" folder, the download base of the Whisper models.
    // Nothing is created.
    static QString enginesFolder();
    static QString whisperFolder();
    // Whether a recorded model path lies inside the engines folder (on the canonical path), so a
    // removal may delete it; a record pointing anywhere else counts as damaged.
    static bool isOwnModelPath(const QString& path);

    // Keeps the server selected while it is switched on, else an installed selection, else moves
    // to the first installed engine in catalogue order; with none installed nothing changes.
    void validateSelection();

    bool isReady(const EngineInfo& engine) const;
    bool isBusy(const EngineInfo& engine) const;
    bool hasUpdate(const EngineInfo& engine) const;

signals:
    void installedChanged();
    void progressChanged();
    void latestChanged();
    void errorsChanged();
    void selectedIDChanged();

private:
    RemoteAI& server_;
    InstalledTable installed_;
    ProgressTable progress_;
    TextTable latest_;
    TextTable errors_;
    QString selectedID_;
    InstalledStore store_{QStringLiteral("engines.json")};
};

} // namespace SesviraKit
