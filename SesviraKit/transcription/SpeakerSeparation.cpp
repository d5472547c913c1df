// The speaker diarizer of EngineManager: a pseudo-engine "diarizer" with install record, progress
// and errors like a real engine, the separation of one file and the conversion of the diarizer's
// segments into speaker turns.
#include "SesviraKit/audio/AudioSamples.h"
#include "SesviraKit/transcription/EngineManager.h"

#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/MainThread.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/diarization/OfflineDiarizer.h"
#include "SesviraKit/transcription/DiarizerDownload.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QTimeZone>

#include <algorithm>
#include <map>

namespace SesviraKit {

namespace {

// Files missing below the diarizer's folder are fetched first; blocks.
void prepareDiarizer(OfflineDiarizer& diarizer, const QString& folder, const CancelToken& cancel) {
    const DiarizerDownload::Folders models = DiarizerDownload::fetch(folder, {}, cancel);
    diarizer.prepare(models.segmentation, models.embedding);
}

} // namespace

QString EngineManager::diarizerFolder() {
    return enginesFolder() + QStringLiteral("/diarizer");
}

QString EngineManager::diarizerRuntimeName() {
    return QStringLiteral("SesviraKit Diarization");
}

// Goes by the install record and does not look at the folder; diarize therefore still runs
// prepareDiarizer, which fetches missing files.
bool EngineManager::isDiarizerInstalled() const {
    return installed().contains(QString::fromLatin1(diarizerID));
}

std::shared_ptr<OfflineDiarizer> EngineManager::makeDiarizer() const {
    return diarizerFactory_ ? diarizerFactory_() : std::make_shared<OfflineDiarizer>();
}

// Runs download and preparation as one job, then publishes the loaded diarizer, the install record
// and the end of progress before it calls finished. finished carries no result: diarize learns it
// from diarizer_ and the error entry. A call during a running install does not wait for that
// install, so its finished can come while diarizer_ is still empty.
void EngineManager::installDiarizer(std::function<void()> finished) {
    const QString id = QString::fromLatin1(diarizerID);
    if (!finished) {
        finished = [] {};
    }
    if (progress().contains(id)) {
        // Later, like every other outcome, so a caller never sees its completion inside the call.
        runOnMain(this, finished);
        return;
    }
    // The entry only marks the install as running; it stays at 0.
    setProgressEntry(id, 0);
    // A leftover error could make diarize's completion take this install for a failed one.
    // Resetting diarizerRetry_ ends a waiting period early.
    removeErrorEntry(id);
    diarizerRetry_.reset();
    const std::shared_ptr<OfflineDiarizer> diarizer = makeDiarizer();
    const QString folder = diarizerFolder();
    DownloadWork work = [diarizer, folder](const std::function<void(double)>&, const CancelToken& stop) {
        prepareDiarizer(*diarizer, folder, stop);
        return folder;
    };
    QPointer<EngineManager> self(this);
    runDownload(id, std::move(work), [self, id, diarizer, finished](Outcome<QString> outcome) {
        if (!outcome.ok()) {
            // Both entries are updated before finished, which may read the error or start another
            // install; a progress entry still present would turn that install away.
            self->setErrorEntry(id, outcome.errorDescription());
            self->removeProgressEntry(id);
            finished();
            return;
        }
        self->diarizer_ = diarizer;
        // Whole seconds, as the record file keeps them.
        const InstalledEngine record{
            std::nullopt, QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), QTimeZone::utc()),
            outcome.value()};
        self->setInstalledEntry(id, record);
        self->store().save(self->installed());
        self->removeProgressEntry(id);
        finished();
    });
}

// Only the manager's reference is dropped: a separation already running holds its own and keeps
// the instance alive.
void EngineManager::removeDiarizer() {
    diarizer_.reset();
    deleteModelFolder(diarizerFolder());
    removeInstalledEntry(QString::fromLatin1(diarizerID));
    store().save(installed());
}

// Until the delay has passed, diarize answers with this failure instead of loading again. The
// logged minutes are cut to whole ones: 90000 ms is reported as 1.
void EngineManager::holdDiarizerBack(const QString& failure) {
    diarizerFailure_ = failure;
    diarizerRetry_ = QDeadlineTimer(diarizerRetryDelayMs_);
    SV_LOG() << QStringLiteral("Sprechertrennung: Modelle nicht geladen, nächster Versuch in %1 min")
                    .arg(diarizerRetryDelayMs_ / 60000);
}

// Takes one of four routes, tested in this order: a loaded diarizer is used at once, a recent load
// failure is answered with its text, an installed diarizer is prepared from its folder, and
// otherwise it is installed first. The waiting period is tested before both loading routes, so
// several tracks in a row do not repeat the same failing load.
void EngineManager::diarize(const QString& path, Progress progress,
                            std::function<void(Outcome<SpeakerTurns>)> done, CancelToken cancel) {
    if (diarizer_) {
        processDiarization(path, std::move(progress), std::move(done), std::move(cancel));
        return;
    }
    QPointer<EngineManager> self(this);
    if (diarizerRetry_ && !diarizerRetry_->hasExpired()) {
        const QString text = diarizerFailure_;
        runOnMain(this, [done, text] {
            done(Outcome<SpeakerTurns>::failure(std::make_exception_ptr(SesviraError::message(text))));
        });
        return;
    }
    if (isDiarizerInstalled()) {
        // Installed in an earlier run: prepare from the folder (missing files are fetched again).
        const std::shared_ptr<OfflineDiarizer> diarizer = makeDiarizer();
        const QString folder = diarizerFolder();
        runLongJob([self, diarizer, folder, path, progress, done, cancel] {
            // The error travels to the main thread as an exception_ptr; the manager's members are
            // read and changed there.
            std::exception_ptr error;
            try {
                prepareDiarizer(*diarizer, folder, cancel);
            } catch (...) {
                error = std::current_exception();
            }
            runOnMain(self, [self, diarizer, error, path, progress, done, cancel] {
                if (error) {
                    // A cancellation says nothing about the models, so it must not block the next
                    // attempt for the whole delay.
                    if (!isCancellation(error)) {
                        self->holdDiarizerBack(describe(error));
                    }
                    done(Outcome<SpeakerTurns>::failure(error));
                    return;
                }
                // Two calls can prepare at the same time; the first to arrive here sets diarizer_,
                // and the other's instance is not kept.
                if (!self->diarizer_) {
                    self->diarizer_ = diarizer;
                }
                self->processDiarization(path, progress, done, cancel);
            });
        });
        return;
    }
    // cancel is not handed to the install; it is passed on to processDiarization once the install
    // is over.
    installDiarizer([self, path, progress, done, cancel] {
        if (!self->diarizer_) {
            const QString id = QString::fromLatin1(diarizerID);
            const bool failed = self->errors().contains(id);
            const QString text =
                failed ? self->errors().value(id)
                       : QCoreApplication::translate("SesviraKit", "Sprechertrennung nicht verfügbar");
            // Without an error entry the cause may be an install still running for another caller,
            // so the next attempt is not held back.
            if (failed) {
                self->holdDiarizerBack(text);
            }
            done(Outcome<SpeakerTurns>::failure(std::make_exception_ptr(SesviraError::message(text))));
            return;
        }
        self->processDiarization(path, progress, done, cancel);
    });
}

void EngineManager::processDiarization(const QString& path, Progress progress,
                                       std::function<void(Outcome<SpeakerTurns>)> done, CancelToken cancel) {
    // Copied so that removeDiarizer cannot release the instance while the job uses it.
    const std::shared_ptr<OfflineDiarizer> diarizer = diarizer_;
    QPointer<EngineManager> self(this);
    runLongJob([self, diarizer, path, progress, done, cancel] {
        std::optional<Outcome<SpeakerTurns>> outcome;
        try {
            // The windows run while the file is still being decoded.
            const auto read = [&path](const std::function<bool(const float*, size_t)>& append) {
                AudioSamples::summed(path, 16000.0, append);
            };
            DiarizationResult result = diarizer->process(
                read, [progress](int n, int m) { reportDiarizerProgress(n, m, progress); }, cancel);
            outcome.emplace(speakerTurns(std::move(result)));
        } catch (...) {
            outcome.emplace(Outcome<SpeakerTurns>::failure(std::current_exception()));
        }
        // Posted after every progress report of this thread, so those come first.
        runOnMain(self, [done, result = *outcome] { done(result); });
    });
}

// Called from the worker job and queued to the application's thread. 3 of 12 give 0.25; an m of 0
// gives 0 instead of a division by zero.
void EngineManager::reportDiarizerProgress(int n, int m, const Progress& progress) {
    if (!progress) {
        return;
    }
    const double fraction = m > 0 ? double(n) / double(m) : 0.0;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [progress, fraction] { progress(fraction); }, Qt::QueuedConnection);
}

// Stable, so segments with equal starts keep the diarizer's order, on which the numbering of the
// labels depends.
void EngineManager::sortSpeakerSegments(std::vector<DiarizationSegment>& segments) {
    std::stable_sort(
        segments.begin(), segments.end(),
        [](const DiarizationSegment& a, const DiarizationSegment& b) { return a.start < b.start; });
}

// Labels follow first appearance in time: ids b at 0 s, a at 4 s and b at 9 s become S1, S2 and
// S1. Each speaker's embedding then comes from speakerDatabase if it has one, else from the mean
// over the speaker's segments.
SpeakerTurns EngineManager::speakerTurns(DiarizationResult result) {
    sortSpeakerSegments(result.segments);
    SpeakerTurns turns;
    std::map<QString, QString> labels;
    std::vector<QString> order;
    for (const DiarizationSegment& segment : result.segments) {
        auto label = labels.find(segment.speakerId);
        if (label == labels.end()) {
            label = labels.emplace(segment.speakerId, QStringLiteral("S%1").arg(labels.size() + 1)).first;
            order.push_back(segment.speakerId);
        }
        turns.turns.push_back({label->second, double(segment.start), double(segment.end)});
    }
    for (const QString& id : order) {
        if (result.speakerDatabase) {
            const auto entry = result.speakerDatabase->find(id);
            if (entry != result.speakerDatabase->end()) {
                turns.embeddings.insert(labels[id], entry->second);
                continue;
            }
        }
        std::vector<float> sum;
        int used = 0;
        for (const DiarizationSegment& segment : result.segments) {
            if (segment.speakerId != id || segment.embedding.empty()) {
                continue;
            }
            if (used == 0) {
                sum = segment.embedding;
            } else {
                // Vectors of unequal length are cut to the shortest: {1, 2, 3} and {3, 4} sum to
                // {4, 6}, with mean {2, 3}.
                sum.resize(std::min(sum.size(), segment.embedding.size()));
                for (size_t i = 0; i < sum.size(); ++i) {
                    sum[i] += segment.embedding[i];
                }
            }
            ++used;
        }
        // Such a speaker keeps its turns but gets no entry in embeddings.
        if (used == 0) {
            continue;
        }
        for (float& v : sum) {
            v /= float(used);
        }
        turns.embeddings.insert(labels[id], std::move(sum));
    }
    return turns;
}

} // namespace SesviraKit
