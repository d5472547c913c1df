#include "SesviraKit/platform/diarization/OfflineDiarizer.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/diarization/DiarizationEmbedding.h"
#include "SesviraKit/platform/diarization/DiarizationModelFiles.h"
#include "SesviraKit/platform/diarization/DiarizationSegmentation.h"
#include "SesviraKit/platform/hub/HubClient.h"
#include "SesviraKit/platform/neural/Memory.h"
#include "SesviraKit/platform/neural/ThreadPool.h"
#include "SesviraKit/platform/whisper/WhisperRecognizer.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>

namespace SesviraKit {

namespace {

// The loaded networks, both read-only.
class LoadedModels : public DiarizationModels {
public:
    LoadedModels(std::shared_ptr<const Diarization::SegmentationNetwork> segmentation,
                 std::shared_ptr<const Diarization::EmbeddingNetwork> embedding)
        : segmentation_(std::move(segmentation))
        , embedding_(std::move(embedding)) {}

    std::vector<float> segment(const std::vector<float>& window) const override {
        return segmentation_->logits(window);
    }
    // Four windows' recurrences share each read of the recurrent weights; more would make the
    // pool's last tasks long.
    size_t windowsAtOnce() const override { return 4; }
    std::vector<std::vector<float>> segmentWindows(const std::vector<std::vector<float>>& windows) const override {
        return segmentation_->logits(windows);
    }
    std::vector<std::vector<float>> embed(const std::vector<float>& window,
                                          const std::vector<std::vector<bool>>& masks) const override {
        return embedding_->embed(window, masks);
    }
    std::vector<std::vector<std::vector<float>>>
    embedWindows(const std::vector<std::vector<float>>& windows,
                 const std::vector<std::vector<std::vector<bool>>>& masks) const override {
        return embedding_->embed(windows, masks);
    }

private:
    std::shared_ptr<const Diarization::SegmentationNetwork> segmentation_;
    std::shared_ptr<const Diarization::EmbeddingNetwork> embedding_;
};

} // namespace

const QStringList& OfflineDiarizer::modelPatterns() {
    static const QStringList patterns{QStringLiteral("config.json"), QStringLiteral("*.safetensors")};
    return patterns;
}

OfflineDiarizer::OfflineDiarizer(OfflineDiarizerConfig config, ModelLoader loader)
    : config_(config)
    , loader_(loader ? std::move(loader) : ModelLoader(&OfflineDiarizer::loadModels)) {}

OfflineDiarizer::OfflineDiarizer(std::shared_ptr<const DiarizationModels> models, OfflineDiarizerConfig config)
    : config_(config)
    , loader_(&OfflineDiarizer::loadModels)
    , models_(std::move(models)) {}

bool OfflineDiarizer::isComplete(const QString& modelFolder) {
    return QFileInfo::exists(QDir(modelFolder).filePath(QStringLiteral("config.json"))) &&
           !Diarization::ModelFiles::weightFiles(modelFolder).isEmpty();
}

std::shared_ptr<const DiarizationModels> OfflineDiarizer::loadModels(const QString& segmentationFolder,
                                                                     const QString& embeddingFolder) {
    // Each network reads its folder's configuration and headers once and checks every tensor it uses.
    auto segmentation = Diarization::SegmentationNetwork::load(segmentationFolder);
    // The pipeline places the frames of each window on its own grid.
    const OfflineDiarizerConfig defaults;
    const size_t frames = segmentation->frames(size_t(std::lround(defaults.windowSeconds * sampleRate)));
    if (frames != defaults.framesPerWindow) {
        throw SesviraError::message(Diarization::ModelFiles::damaged(
            segmentationFolder, QStringLiteral("Ein Fenster von %1 s ergibt %2 statt %3 Frames.")
                                    .arg(defaults.windowSeconds)
                                    .arg(frames)
                                    .arg(defaults.framesPerWindow)));
    }
    return std::make_shared<LoadedModels>(std::move(segmentation),
                                          Diarization::EmbeddingNetwork::load(embeddingFolder));
}

void OfflineDiarizer::prepareModels(const QString& folder, const std::function<void(double)>& progress,
                                    const CancelToken& cancel) {
    QDir().mkpath(folder);
    const HubClient client(folder);
    const QStringList repositories{QString::fromLatin1(segmentationRepository),
                                   QString::fromLatin1(embeddingRepository)};
    QStringList folders;
    for (int i = 0; i < repositories.size(); ++i) {
        QString modelFolder = client.repositoryFolder(repositories[i]);
        if (!isComplete(modelFolder)) {
            const auto part = [&progress, i](double fraction) {
                if (progress) {
                    progress((i + fraction) / 2.0);
                }
            };
            modelFolder = client.snapshot(repositories[i], QStringLiteral("main"), modelPatterns(), part, cancel);
        }
        folders << modelFolder;
    }
    cancel.throwIfCancelled();
    models_ = loader_(folders[0], folders[1]);
}

std::vector<size_t> OfflineDiarizer::windowStarts(size_t count) const {
    const size_t window = size_t(std::lround(config_.windowSeconds * sampleRate));
    const size_t step = std::max<size_t>(1, size_t(std::lround(config_.stepSeconds * sampleRate)));
    std::vector<size_t> starts;
    if (count == 0) {
        return starts;
    }
    for (size_t start = 0;; start += step) {
        starts.push_back(start);
        if (start + window >= count) {
            break;
        }
    }
    return starts;
}

DiarizationResult OfflineDiarizer::process(const std::vector<float>& samples, const StepProgress& progress,
                                           const CancelToken& cancel) const {
    const Neural::FreeMemoryAtEnd freeAtEnd;
    using namespace Diarization;
    if (!models_) {
        throw SesviraError::message(QStringLiteral("Die Sprechertrennungsmodelle sind nicht geladen."));
    }
    const size_t windowSamples = size_t(std::lround(config_.windowSeconds * sampleRate));
    const double frameSeconds = config_.windowSeconds / double(config_.framesPerWindow);
    const std::vector<size_t> starts = windowStarts(samples.size());
    const int total = int(starts.size());
    const size_t totalFrames = size_t(std::ceil(double(samples.size()) / sampleRate / frameSeconds));

    // One window's networks: its local speakers and one embedding for each that talks.
    struct WindowOutcome {
        PlacedWindow placed;
        std::vector<std::vector<float>> vectors;
        std::vector<int> speakers;
        std::exception_ptr error;
        bool done = false;
    };
    const auto windowAt = [&](size_t start) {
        std::vector<float> window(windowSamples, 0.0f);
        std::copy_n(samples.begin() + ptrdiff_t(start), std::min(windowSamples, samples.size() - start), window.begin());
        return window;
    };
    // A window's place on the frame grid and its local speakers; returns the masks to embed.
    const auto placeWindow = [&](size_t start, const std::vector<float>& logits, WindowOutcome& out) {
        if (logits.size() < config_.framesPerWindow * powersetClasses) {
            throw SesviraError::message(QStringLiteral("Die Segmentierung lieferte zu wenige Frames."));
        }
        out.placed.startFrame = size_t(std::lround(double(start) / sampleRate / frameSeconds));
        out.placed.activity = decodePowerset(logits.data(), config_.framesPerWindow);
        // Frames past the file's end carry no speech, whatever the network says about the padding.
        const size_t available = std::min(windowSamples, samples.size() - start);
        const size_t valid = size_t(std::ceil(double(available) / sampleRate / frameSeconds));
        for (size_t f = valid; f < out.placed.activity.frames; ++f) {
            std::fill_n(out.placed.activity.values.begin() + ptrdiff_t(f * localSpeakers), localSpeakers, 0.0f);
        }
        std::vector<std::vector<bool>> masks;
        for (int s = 0; s < localSpeakers; ++s) {
            std::vector<bool> mask = embeddingMask(out.placed.activity, s, config_.minimumAloneFrames);
            if (!mask.empty()) {
                masks.push_back(std::move(mask));
                out.speakers.push_back(s);
            }
        }
        return masks;
    };

    std::vector<PlacedWindow> windows;
    std::vector<std::vector<float>> embeddings;
    std::vector<size_t> embeddingWindow;
    std::vector<std::pair<size_t, int>> embeddingOwner; // window, local speaker
    // Windows run side by side, a group of the models' windowsAtOnce() per task (the networks inside
    // a task do not split again), which keeps every core busy where one window alone has serial
    // parts. Each worker of one pool job claims the next task from a counter as it comes free
    // (windows differ in cost: one without speakers needs no embedding); the pool's own pieces of a
    // job of an hour's windows would hold twenty windows each, and a worker still running one at the
    // end kept the others waiting for up to a quarter of a minute. The last windows go one a task.
    // Progress follows the window order, reported by the worker that completes the next windows in
    // order; a cancellation or a failed window stops the windows not yet begun.
    std::vector<WindowOutcome> outcomes(starts.size());
    std::mutex reporting;
    size_t reported = 0;
    std::atomic<bool> failed{false};
    const size_t group = std::max<size_t>(1, models_->windowsAtOnce());
    const auto stopped = [&] { return cancel.isCancelled() || failed.load(std::memory_order_relaxed); };
    // Runs `step`; a failure is kept with window i and stops the others.
    const auto guarded = [&](size_t i, const auto& step) {
        try {
            step();
            return true;
        } catch (...) {
            outcomes[i].error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
            return false;
        }
    };
    const size_t singles = std::min(outcomes.size(), 2 * Neural::workerCount());
    const size_t grouped = outcomes.size() - singles, groups = (grouped + group - 1) / group;
    std::atomic<size_t> claimed{0};
    Neural::parallelFor(Neural::workerCount(), [&](size_t, size_t) {
        for (size_t task; (task = claimed.fetch_add(1)) < groups + singles;) {
            const size_t first = task < groups ? task * group : grouped + (task - groups);
            const size_t count = task < groups ? std::min(group, grouped - first) : 1;
            std::vector<std::vector<float>> windows, logits;
            const auto segmentGroup = [&] {
                for (size_t k = 0; k < count; ++k) {
                    windows.push_back(windowAt(starts[first + k]));
                }
                if (count == 1) {
                    logits.push_back(models_->segment(windows.front()));
                } else {
                    logits = models_->segmentWindows(windows);
                }
                if (logits.size() != count) {
                    throw SesviraError::message(QStringLiteral("Die Segmentierung lieferte zu wenige Fenster."));
                }
            };
            if (stopped() || !guarded(first, segmentGroup)) {
                return;
            }
            std::vector<std::vector<std::vector<bool>>> masks(count);
            for (size_t k = 0; k < count; ++k) {
                const auto place = [&] { masks[k] = placeWindow(starts[first + k], logits[k], outcomes[first + k]); };
                if (!guarded(first + k, place)) {
                    return;
                }
            }
            // A window without local speakers needs no embedding.
            const auto embedGroup = [&] {
                std::vector<std::vector<std::vector<float>>> vectors(count);
                if (count == 1) {
                    if (!masks.front().empty()) {
                        vectors.front() = models_->embed(windows.front(), masks.front());
                    }
                } else {
                    vectors = models_->embedWindows(windows, masks);
                }
                for (size_t k = 0; k < count; ++k) {
                    if (k >= vectors.size() || vectors[k].size() != masks[k].size()) {
                        throw SesviraError::message(QStringLiteral("Die Stimmerkennung lieferte zu wenige Einbettungen."));
                    }
                    outcomes[first + k].vectors = std::move(vectors[k]);
                }
            };
            if (stopped() || !guarded(first, embedGroup)) {
                return;
            }
            const std::lock_guard<std::mutex> lock(reporting);
            for (size_t k = 0; k < count; ++k) {
                outcomes[first + k].done = true;
            }
            while (reported < outcomes.size() && outcomes[reported].done) {
                ++reported;
                if (progress) {
                    progress(int(reported), total);
                }
            }
        }
    });
    for (const WindowOutcome& out : outcomes) {
        if (out.error) {
            std::rethrow_exception(out.error);
        }
    }
    cancel.throwIfCancelled();
    for (size_t w = 0; w < outcomes.size(); ++w) {
        WindowOutcome& out = outcomes[w];
        for (size_t k = 0; k < out.vectors.size(); ++k) {
            normalize(out.vectors[k]);
            embeddings.push_back(std::move(out.vectors[k]));
            embeddingWindow.push_back(w);
            embeddingOwner.push_back({windows.size(), out.speakers[k]});
        }
        windows.push_back(std::move(out.placed));
    }

    ClusteringOptions options;
    options.threshold = config_.clusteringThreshold;
    options.minimumClusterSize = config_.minimumClusterSize;
    const std::vector<int> labels = clusterEmbeddings(embeddings, embeddingWindow, options);
    const int speakerCount = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    for (size_t i = 0; i < labels.size(); ++i) {
        windows[embeddingOwner[i].first].speaker[embeddingOwner[i].second] = labels[i];
    }

    DiarizationResult result;
    std::map<QString, std::vector<float>> database;
    const auto id = [](int speaker) { return QStringLiteral("speaker_%1").arg(speaker); };
    for (int s = 0; s < speakerCount; ++s) {
        std::vector<float> centroid;
        for (size_t i = 0; i < labels.size(); ++i) {
            if (labels[i] != s) {
                continue;
            }
            centroid.resize(embeddings[i].size(), 0.0f);
            for (size_t d = 0; d < centroid.size(); ++d) {
                centroid[d] += embeddings[i][d];
            }
        }
        normalize(centroid);
        database[id(s)] = std::move(centroid);
    }
    const double duration = double(samples.size()) / sampleRate;
    for (const SpeakerRun& run : reconstruct(windows, totalFrames, speakerCount)) {
        DiarizationSegment segment;
        segment.speakerId = id(run.speaker);
        segment.start = float(std::min(duration, double(run.startFrame) * frameSeconds));
        segment.end = float(std::min(duration, double(run.endFrame) * frameSeconds));
        if (segment.end <= segment.start) {
            continue;
        }
        // The mean of the speaker's window embeddings from the windows the run overlaps.
        std::vector<float> mean;
        int used = 0;
        for (size_t i = 0; i < labels.size(); ++i) {
            const PlacedWindow& w = windows[embeddingOwner[i].first];
            if (labels[i] != run.speaker || w.startFrame >= run.endFrame ||
                w.startFrame + w.activity.frames <= run.startFrame) {
                continue;
            }
            mean.resize(embeddings[i].size(), 0.0f);
            for (size_t d = 0; d < mean.size(); ++d) {
                mean[d] += embeddings[i][d];
            }
            ++used;
        }
        for (float& v : mean) {
            v /= float(std::max(used, 1));
        }
        segment.embedding = std::move(mean);
        result.segments.push_back(std::move(segment));
    }
    result.speakerDatabase = std::move(database);
    return result;
}

} // namespace SesviraKit
