#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/Transcript.h"
#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/TranscriptionEngines.h"
#include "SesviraKit/transcription/Vocabulary.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <vector>

namespace SesviraKit {

class VoiceStore;

// What one transcription of a recording uses; built by the application from its settings.
struct TranscriptionConfig {
    EngineInfo engine;
    TranscriptionOptions options;
    Vocabulary vocabulary;
    bool separateSpeakers = false;
    bool recognizeVoices = false;
};

// The pipeline over one recording: each track through the engine, the silence filter and
// duplicate removal, speaker separation of the one track that may be separated, then known voices,
// the vocabulary and the order by start.
namespace Transcriber {

struct Track {
    QString path;
    QString speaker; // "Ich", "Andere" or "Sprecher"
    double offset = 0;
    bool separate = false;
};

// The microphone and (unless silent) system tracks with the meta's offsets, else the audio file.
std::vector<Track> chooseTracks(const Recording& recording, const TranscriptionConfig& config);
// Seconds from the file header; 1.0 when the file does not open.
double trackDuration(const QString& path);
// Duration × 1.3 for a separated track, × 1.0 otherwise, pair by pair.
std::vector<double> trackWeights(const std::vector<Track>& tracks, const std::vector<double>& durations);
QMap<QString, std::vector<float>>
presentSpeakerEmbeddings(const QMap<QString, std::vector<float>>& embeddings, const QSet<QString>& speakers);
// Stable: equal starts keep their order.
void sortByStart(std::vector<TranscriptSegment>& segments);

// Runs on the main thread and returns at once; progress, status (a failed separation) and `done`
// come on the main thread. `engines` and `voices` must outlive the run. `done` gets the transcript,
// the engine's error or a CancellationError, never a partial transcript.
void transcribe(const Recording& recording, const TranscriptionConfig& config, TranscriptionEngines& engines,
                VoiceStore& voices, std::function<void(double)> progress, std::function<void(QString)> status,
                std::function<void(Outcome<Transcript>)> done, CancelToken cancel = {});

} // namespace Transcriber

// Runs the silence filter and duplicate removal over the stored transcript against the recording's
// own tracks; when something goes, keeps a backup, saves the transcript and the Markdown file.
// Returns the number removed. Blocks (for a worker thread); throws SesviraError.
int refilterTranscript(const Recording& recording);

// Copies "transcript.json" to "transcript-backup.json" (replacing an older backup); nothing when there
// is no transcript. Throws the file error.
void backupTranscript(const Recording& recording);

} // namespace SesviraKit
