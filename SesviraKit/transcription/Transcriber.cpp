/*
 * Runs a transcription as a chain of asynchronous steps over one or two tracks. transcribe picks
 * the tracks and starts nextTrack, which has the engine transcribe one of them; filterTrack and
 * filtered then drop invented segments, separate assigns speakers where wanted, and endTrack moves
 * on. After the last track assemble builds the transcript and hands it to done. The steps share
 * one Run, kept alive by the callbacks that hold it, and find their track through index, so tracks
 * are handled strictly one after the other.
 */
#include "SesviraKit/transcription/Transcriber.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/MainThread.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/transcription/SilenceFilter.h"
#include "SesviraKit/transcription/SpeakerTurns.h"
#include "SesviraKit/transcription/VoiceStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <memory>
#include <optional>

namespace SesviraKit {

namespace Transcriber {

namespace {

QString localized(const char* text) {
    return QCoreApplication::translate("SesviraKit", text);
}

// Rethrowing gives access to the exception behind the pointer, which must not be null. The result
// goes to the log; the status text uses errorDescription.
QString technicalDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The working state of one run; nothing outlives it.
struct Run : std::enable_shared_from_this<Run> {
    Run(const Recording& recording, TranscriptionEngines& engines, VoiceStore& voices)
        : recording(recording)
        , engines(engines)
        , voices(voices) {}

    Recording recording;
    TranscriptionConfig config;
    // Held by reference, so engines and voices must outlive the run; recording and config are
    // copies.
    TranscriptionEngines& engines;
    VoiceStore& voices;
    std::function<void(double)> progress;
    std::function<void(QString)> status;
    std::function<void(Outcome<Transcript>)> done;
    CancelToken cancel;

    QDateTime started;
    std::vector<Track> tracks;
    // Plain seconds, one entry per track; total sums them as weighted by trackWeights.
    std::vector<double> durations;
    double total = 0;
    double finished = 0; // weighted seconds done; read by the progress adapters when they are called
    std::vector<TranscriptSegment> combined;
    QMap<QString, std::vector<float>> embeddings;
    std::optional<QString> language;
    size_t index = 0;
    std::vector<TranscriptSegment> segments; // of the current track

    // The adapter of the current track for a step weighted by `factor`.
    std::function<void(double)> adapter(double factor) {
        // 100 s of microphone and 200 s of separated system audio give a total of 100 + 260 = 360.
        // Halfway through transcribing the second track the value is (100 + 100) / 360, about
        // 0.56; halfway through its separation it is (300 + 30) / 360, about 0.92. The lower bound
        // of 1.0 avoids dividing by zero for empty files.
        auto self = shared_from_this();
        const double duration = durations[index];
        return [self, factor, duration](double fraction) {
            self->progress((self->finished + factor * fraction * duration) / std::max(1.0, self->total));
        };
    }

    void fail(std::exception_ptr error) { done(Outcome<Transcript>::failure(std::move(error))); }
    // More than a test: on cancellation it has already reported to done, so the caller must return
    // at once or done would be called twice.
    bool cancelled() {
        if (cancel.isCancelled()) {
            fail(std::make_exception_ptr(CancellationError()));
            return true;
        }
        return false;
    }

    void nextTrack() {
        if (index >= tracks.size()) {
            assemble();
            return;
        }
        const Track track = tracks[index];
        auto self = shared_from_this();
        engines.transcribe(
            track.path, config.engine, track.speaker, track.offset, config.options, adapter(1.0),
            [self](Outcome<TrackTranscription> outcome) {
                if (!outcome.ok()) {
                    self->fail(outcome.error());
                    return;
                }
                if (self->cancelled()) {
                    return;
                }
                self->segments = outcome.value().segments;
                self->filterTrack(outcome.value().language);
            },
            cancel);
    }

    void filterTrack(const std::optional<QString>& trackLanguage) {
        auto self = shared_from_this();
        const QString path = tracks[index].path;
        // Detached from the run: a cancellation takes effect once the analysis is over.
        runLongJob([self, path, trackLanguage] {
            auto filter = std::make_shared<std::optional<SilenceFilter>>(SilenceFilter::analyze(path));
            runOnMain(QCoreApplication::instance(),
                      [self, filter, trackLanguage] { self->filtered(*filter, trackLanguage); });
        });
    }

    // An unreadable file gives no filter; the segments then go on as the engine delivered them
    // instead of failing the run.
    void filtered(const std::optional<SilenceFilter>& filter, const std::optional<QString>& trackLanguage) {
        const Track& track = tracks[index];
        if (filter) {
            const size_t before = segments.size();
            segments = removeDuplicates(filter->filter(segments, track.offset));
            if (segments.size() < before) {
                SV_LOG_INFO() << QStringLiteral("%1 erfundene Segmente entfernt (%2)")
                                     .arg(qulonglong(before - segments.size()))
                                     .arg(track.speaker);
            }
        }
        if (cancelled()) {
            return;
        }
        finished += durations[index];
        // The first track that reports a language decides for the whole transcript.
        if (!language) {
            language = trackLanguage;
        }
        if (track.separate) {
            separate();
            return;
        }
        endTrack();
    }

    // A success splits and relabels the segments, a cancellation ends the run, and a failure is
    // logged and leaves the track's own speaker label in place, so the text is not lost.
    void separate() {
        auto self = shared_from_this();
        const Track track = tracks[index];
        engines.diarize(
            track.path, adapter(0.3),
            [self, track](Outcome<SpeakerTurns> outcome) {
                if (outcome.ok() && !self->cancel.isCancelled()) {
                    // Turns count from the start of the track, while the segments already include
                    // its offset.
                    const SpeakerTurns turns = outcome.value().shifted(track.offset);
                    self->segments = turns.assign(self->segments);
                    for (auto it = turns.embeddings.cbegin(); it != turns.embeddings.cend(); ++it) {
                        // chooseTracks marks at most one track for separation, so labels such as
                        // S1 from two tracks cannot overwrite each other.
                        self->embeddings.insert(it.key(), it.value());
                    }
                } else if (outcome.isCancelled() || self->cancel.isCancelled()) {
                    // A cancelled separation is the run's cancellation, never a failed separation.
                    self->fail(std::make_exception_ptr(CancellationError()));
                    return;
                } else {
                    SV_LOG_ERROR() << QStringLiteral("Sprechertrennung fehlgeschlagen: %1")
                                          .arg(technicalDescription(outcome.error()));
                    if (self->status) {
                        self->status(localized("Sprechertrennung fehlgeschlagen: ") +
                                     outcome.errorDescription());
                    }
                }
                // Counted after a failed separation too, so that the finished seconds still add up
                // to total.
                self->finished += 0.3 * self->durations[self->index];
                self->endTrack();
            },
            cancel);
    }

    void endTrack() {
        combined.insert(combined.end(), segments.begin(), segments.end());
        segments.clear();
        ++index;
        nextTrack();
    }

    void assemble() {
        QSet<QString> speakers;
        for (const TranscriptSegment& segment : combined) {
            speakers.insert(segment.speaker);
        }
        QMap<QString, QString> names;
        if (config.recognizeVoices) {
            names = voices.match(presentSpeakerEmbeddings(embeddings, speakers));
        }
        // Whole seconds, as the file keeps them, so a saved transcript reads back equal.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        std::vector<TranscriptSegment> sorted = config.vocabulary.apply(combined);
        sortByStart(sorted);
        Transcript transcript(config.engine.name,
                              QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), QTimeZone::utc()),
                              double(started.msecsTo(now)) / 1000.0, std::move(sorted));
        transcript.language = language;
        if (!names.isEmpty()) {
            transcript.speakerNames = names;
            transcript.recognized = names.keys(); // sorted, so equal runs give equal files
        }
        if (config.recognizeVoices && !embeddings.isEmpty()) {
            transcript.speakerEmbeddings = embeddings;
        }
        // The last point at which a cancellation replaces the finished transcript.
        if (cancelled()) {
            return;
        }
        done(Outcome<Transcript>(std::move(transcript)));
    }
};

} // namespace

// With separate tracks and loadable metadata, the microphone becomes "Ich" and is never separated,
// while the system track joins only if it was not silent. Otherwise the one mixed file is used,
// with offset 0. refilterTranscript compares speakers with "Ich", so the label must change in both
// places.
std::vector<Track> chooseTracks(const Recording& recording, const TranscriptionConfig& config) {
    if (recording.hasTracks()) {
        if (const std::optional<RecordingMeta> meta = recording.loadMeta()) {
            std::vector<Track> tracks{
                {recording.micTrackPath(), QStringLiteral("Ich"), meta->micOffset, false}};
            if (!meta->systemSilent) {
                tracks.push_back({recording.systemTrackPath(), QStringLiteral("Andere"), meta->systemOffset,
                                  config.separateSpeakers});
            }
            return tracks;
        }
    }
    return {{recording.audio(), QStringLiteral("Sprecher"), 0.0, config.separateSpeakers}};
}

// 480000 frames at 16000 Hz are 30 s. A file that cannot be opened counts as 1 s, which is enough
// for a value that only weighs progress.
double trackDuration(const QString& path) {
    try {
        AudioFile file(path);
        const double rate = file.sampleRate();
        if (rate > 0) {
            return double(file.length()) / rate;
        }
    } catch (...) {
    }
    return 1.0;
}

// 1.3 is 1.0 for transcribing plus 0.3 for separating and must match the factors used with adapter
// and finished, or progress would not end at 1. 200 s with separation weigh 260.
std::vector<double> trackWeights(const std::vector<Track>& tracks, const std::vector<double>& durations) {
    std::vector<double> weights;
    for (size_t i = 0; i < std::min(tracks.size(), durations.size()); ++i) {
        weights.push_back(durations[i] * (tracks[i].separate ? 1.3 : 1.0));
    }
    return weights;
}

// Filtering and relabelling can leave a speaker with an embedding but no segment; without this
// step, matching could name speakers who do not occur.
QMap<QString, std::vector<float>>
presentSpeakerEmbeddings(const QMap<QString, std::vector<float>>& embeddings, const QSet<QString>& speakers) {
    QMap<QString, std::vector<float>> present;
    for (auto it = embeddings.cbegin(); it != embeddings.cend(); ++it) {
        if (speakers.contains(it.key())) {
            present.insert(it.key(), it.value());
        }
    }
    return present;
}

// Stable, so segments with equal starts keep the order they came in; in assemble that puts the
// microphone's first.
void sortByStart(std::vector<TranscriptSegment>& segments) {
    std::stable_sort(
        segments.begin(), segments.end(),
        [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.start < b.start; });
}

// Starts the first track; the outcome arrives through done. An empty progress is replaced by a
// function that does nothing, because adapter calls it unchecked, while an empty status is kept
// and tested before use.
void transcribe(const Recording& recording, const TranscriptionConfig& config, TranscriptionEngines& engines,
                VoiceStore& voices, std::function<void(double)> progress, std::function<void(QString)> status,
                std::function<void(Outcome<Transcript>)> done, CancelToken cancel) {
    auto run = std::make_shared<Run>(recording, engines, voices);
    run->started = QDateTime::currentDateTimeUtc();
    run->config = config;
    run->progress = progress ? std::move(progress) : [](double) {};
    run->status = std::move(status);
    run->done = std::move(done);
    run->cancel = cancel;
    run->tracks = chooseTracks(recording, config);
    for (const Track& track : run->tracks) {
        run->durations.push_back(trackDuration(track.path));
    }
    for (const double weight : trackWeights(run->tracks, run->durations)) {
        run->total += weight;
    }
    run->nextTrack();
}

} // namespace Transcriber

} // namespace SesviraKit
