#pragma once

// Sesvira/recording: one recording from start to mixdown, its health, the meeting detector with its
// sources and the floating panels' controllers.

#include "SesviraKit/audio/Mixer.h"
#include "SesviraKit/audio/PulseCapture.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/RecordingStage.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace Sesvira {

// One running recording: picks the file name, creates the sidecar and staging
// folders, runs the microphone and system-audio captures into the staged
// tracks, restarts a track that went quiet, and at the end aligns and mixes the
// tracks into "<name>.m4a" and hands them over to the sidecar. Everything but
// `finish` runs on the main thread. The owner stops the captures, never the
// session (apart from the cleanup of a failed start).
class RecordingSession final {
public:
    using Clock = std::function<QDateTime()>;

    // The figures of one track that the finish step works from, read after its
    // writer finished.
    struct TrackFacts {
        uint64_t firstHostTime = 0; // 0: no buffer ever arrived
        int64_t frames = 0;
    };

    struct Stalls {
        bool mic = false;
        bool system = false;
    };

    // Chooses "<folder>/<yyyy-MM-dd HH.mm>[ <app>][ (n)].m4a" and creates the
    // sidecar folder and the staging folder. Throws SesviraError. `clock` gives
    // the local time for the name (tests).
    RecordingSession(const QString& folder, const std::optional<QString>& app, Clock clock = {});
    ~RecordingSession();
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    // Starts the microphone, then the system audio. On failure removes the
    // sidecar and staging folders and throws the capture's error.
    void start();

    // A track whose writer got no buffer for more than 3 s is restarted; its flag
    // is then true. Never throws.
    Stalls checkStalls();

    // After both captures were stopped and both writers finished: offsets, note
    // shift, "meta.json", mix, silent system track, hand-over of the tracks (also
    // when anything failed). Runs off the main thread; progress comes in whole
    // percents on this thread. Throws SesviraError.
    SesviraKit::Recording finish(const SesviraKit::Mixer::Progress& progress = {});
    // The same with the writers' figures given.
    SesviraKit::Recording finish(TrackFacts mic, TrackFacts system,
                                 const SesviraKit::Mixer::Progress& progress = {});

    // The audio file a new recording in `folder` gets at the clock's time.
    static QString audioPath(const QString& folder, const std::optional<QString>& app, const Clock& clock);

    const SesviraKit::Recording& recording() const { return recording_; }
    const QDateTime& started() const { return started_; }
    uint64_t startedHost() const { return startedHost_; }
    const std::optional<QString>& app() const { return app_; }
    // Seconds from the session's start to its first captured audio, where the mixed recording
    // begins and by which the finish step moves the notes; none before any buffer arrived.
    std::optional<double> audioDelay() const;
    static std::optional<double> audioDelay(uint64_t startedHost, TrackFacts mic, TrackFacts system);
    SesviraKit::PulseCapture& mic() { return mic_; }
    SesviraKit::PulseCapture& system() { return system_; }
    const SesviraKit::RecordingStage& stage() const { return stage_; }
    // Names of tracks that held audio but could not be read at the finish.
    const QStringList& lostTracks() const { return lostTracks_; }

private:
    SesviraKit::Recording finishSteps(TrackFacts mic, TrackFacts system,
                                      const SesviraKit::Mixer::Progress& progress);
    void shiftNotes(TrackFacts mic, TrackFacts system) const;
    void handOverTracks();

    QDateTime started_;
    uint64_t startedHost_ = 0;
    SesviraKit::Recording recording_;
    std::optional<QString> app_;
    SesviraKit::PulseCapture mic_{SesviraKit::CaptureSource::microphone};
    SesviraKit::PulseCapture system_{SesviraKit::CaptureSource::monitor};
    SesviraKit::RecordingStage stage_;
    QStringList lostTracks_;
};

} // namespace Sesvira
