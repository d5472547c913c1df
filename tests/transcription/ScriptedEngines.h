#pragma once

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/transcription/TranscriptionEngines.h"

#include <QMap>
#include <QTimer>

#include <functional>
#include <optional>

namespace TranscriptionTest {

// Engines whose answers the test scripts per track speaker. Each call answers on a later turn of the
// event loop: first the scripted fractions through the progress callback, then the result.
class ScriptedEngines : public SesviraKit::TranscriptionEngines {
public:
    struct Track {
        std::vector<SesviraKit::TranscriptSegment> segments; // times on the recording's clock
        std::optional<QString> language;
        std::exception_ptr error;
    };
    QMap<QString, Track> tracks;
    std::vector<double> fractions{0.5, 1.0};

    std::optional<SesviraKit::SpeakerTurns> turns; // absent: separation fails with `diarizeError`
    std::exception_ptr diarizeError = std::make_exception_ptr(
        SesviraKit::SesviraError::message(QStringLiteral("Sprechertrennung nicht verfügbar")));
    std::vector<double> diarizeFractions{0.5};
    // Runs right after a call of that kind has delivered (or, for `whileDiarizing`, before).
    std::function<void(const QString& speaker)> afterTranscribe;
    std::function<void()> whileDiarizing;

    QStringList transcribed; // "<speaker>@<offset>" per call
    QStringList diarized;    // paths
    QList<SesviraKit::TranscriptionOptions> options;

    void transcribe(const QString&, const SesviraKit::EngineInfo&, const QString& speaker, double offset,
                    const SesviraKit::TranscriptionOptions& given, Progress progress,
                    std::function<void(SesviraKit::Outcome<SesviraKit::TrackTranscription>)> done,
                    SesviraKit::CancelToken) override {
        transcribed << QStringLiteral("%1@%2").arg(speaker).arg(offset);
        options << given;
        const Track track = tracks.value(speaker);
        QTimer::singleShot(0, [this, speaker, track, progress, done] {
            for (double f : fractions) {
                progress(f);
            }
            if (track.error) {
                done(SesviraKit::Outcome<SesviraKit::TrackTranscription>::failure(track.error));
            } else {
                done(SesviraKit::Outcome<SesviraKit::TrackTranscription>(
                    SesviraKit::TrackTranscription{track.segments, track.language}));
            }
            if (afterTranscribe) {
                afterTranscribe(speaker);
            }
        });
    }

    void diarize(const QString& path, Progress progress,
                 std::function<void(SesviraKit::Outcome<SesviraKit::SpeakerTurns>)> done,
                 SesviraKit::CancelToken cancel) override {
        diarized << path;
        QTimer::singleShot(0, [this, progress, done, cancel] {
            for (double f : diarizeFractions) {
                progress(f);
            }
            if (whileDiarizing) {
                whileDiarizing();
            }
            if (cancel.isCancelled()) {
                done(SesviraKit::Outcome<SesviraKit::SpeakerTurns>::failure(
                    std::make_exception_ptr(SesviraKit::CancellationError())));
            } else if (turns) {
                done(SesviraKit::Outcome<SesviraKit::SpeakerTurns>(*turns));
            } else {
                done(SesviraKit::Outcome<SesviraKit::SpeakerTurns>::failure(diarizeError));
            }
        });
    }
};

} // namespace TranscriptionTest
