#pragma once

#include "Sesvira/model/TranscribeRecording.h"
#include "SesviraKit/library/Project.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/RecordingNote.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace Sesvira {

class MeetingSources;

// The plain values the application model holds and hands to its views.

class RecorderState {
public:
    enum class Kind { idle, recording, finishing };

    RecorderState() = default;
    static RecorderState idle() { return {}; }
    static RecorderState recording(const QDateTime& since, const std::optional<QString>& app) {
        RecorderState state;
        state.kind_ = Kind::recording;
        state.since_ = since;
        state.app_ = app;
        return state;
    }
    static RecorderState finishing() {
        RecorderState state;
        state.kind_ = Kind::finishing;
        return state;
    }

    Kind kind() const { return kind_; }
    bool isIdle() const { return kind_ == Kind::idle; }
    bool isRecording() const { return kind_ == Kind::recording; }
    bool isFinishing() const { return kind_ == Kind::finishing; }
    // Only meaningful while recording.
    const QDateTime& since() const { return since_; }
    const std::optional<QString>& app() const { return app_; }

    friend bool operator==(const RecorderState&, const RecorderState&) = default;

private:
    Kind kind_ = Kind::idle;
    QDateTime since_;
    std::optional<QString> app_;
};

// The sheets of the main window; raw values equal the case names.
enum class Sheet { settings, about, licenses, feedback, folder, help };

struct Levels {
    float mic = 0;
    float system = 0;
    friend bool operator==(const Levels&, const Levels&) = default;
};

// One flag per source: stalled sources, sources whose track cannot be written.
struct SourceFlags {
    bool mic = false;
    bool system = false;
    friend bool operator==(const SourceFlags&, const SourceFlags&) = default;
};

// The recording being finished: its folder, its name without extension, progress 0 to 1.
struct Finishing {
    QString folder;
    QString name;
    double progress = 0;
    friend bool operator==(const Finishing&, const Finishing&) = default;
};

struct LastMeeting {
    QString app;
    QDateTime at;
    friend bool operator==(const LastMeeting&, const LastMeeting&) = default;
};

// A recording start that waits until the user has chosen a recordings folder.
struct StartAfterFolder {
    std::optional<QString> app;
    bool automatic = false;
    friend bool operator==(const StartAfterFolder&, const StartAfterFolder&) = default;
};

// Short notice after an export or a clean-up, shown in that recording's detail view.
struct ExportNotice {
    QString recording; // audio path
    QString text;
    friend bool operator==(const ExportNotice&, const ExportNotice&) = default;
};

// Tables keyed by a recording's audio path.
using PathSet = QSet<QString>;
using RecordingTable = QMap<QString, SesviraKit::Recording>;
using TextTable = QMap<QString, QString>;
using ProgressTable = QMap<QString, double>;
// Bytes per project; the entry without an id holds the recordings directly in the folder.
using ProjectSizes = std::map<std::optional<QUuid>, int64_t>;
using ProjectList = QList<SesviraKit::Project>;
using RecordingList = std::vector<SesviraKit::Recording>;
using NoteList = std::vector<SesviraKit::RecordingNote>;

// What the model talks to outside itself; tests replace parts. Empty members mean the real ones.
struct ModelServices {
    // Sources of the meeting detector (the sound server, /proc, the X display).
    std::shared_ptr<MeetingSources> meetingSources;
    // Home folder below which the Flatpak build's data is looked for; empty: the user database's.
    QString flatpakHome;
    // Bus of the notification service; none: the session bus.
    std::optional<QDBusConnection> notificationBus;
    // Wait after a failed automatic start before the detector may report the meeting again.
    int autoStartRetryMs = 30000;
    // The transcription pipeline over one recording; empty: the framework's.
    TranscribeRecording transcriber;
    // The clock of the remaining-time estimate and of a summary's duration; empty: the system's.
    std::function<QDateTime()> clock;
};

} // namespace Sesvira
