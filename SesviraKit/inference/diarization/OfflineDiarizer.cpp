#include "SesviraKit/inference/diarization/OfflineDiarizer.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/diarization/DiarizationEmbedding.h"
#include "SesviraKit/inference/diarization/DiarizationModelFiles.h"
#include "SesviraKit/inference/diarization/DiarizationSegmentation.h"
#include "SesviraKit/inference/neural/Memory.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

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
    std::vector<std::vector<float>>
    segmentWindows(const std::vector<std::vector<float>>& windows) const override {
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

OfflineDiarizer::OfflineDiarizer(OfflineDiarizerConfig config, ModelLoader loader)
    : config_(config)
    , loader_(loader ? std::move(loader) : ModelLoader(&OfflineDiarizer::loadModels)) {}

OfflineDiarizer::OfflineDiarizer(std::shared_ptr<const DiarizationModels> models,
                                 OfflineDiarizerConfig config)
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

void OfflineDiarizer::prepare(const QString& segmentationFolder, const QString& embeddingFolder) {
    models_ = loader_(segmentationFolder, embeddingFolder);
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

// The samples as far as they have arrived: a vector given whole, or pieces that a reader thread
// fills one after the other (they never move, so the reading adds no copy of the whole to the
// memory the networks use). Everything here is read and changed under the lock only.
struct OfflineDiarizer::Samples {
    static constexpr size_t piece = size_t(1) << 20;
    std::mutex lock;
    std::condition_variable arrived;
    const float* given = nullptr;
    std::vector<std::vector<float>> pieces;
    size_t size = 0;
    bool ended = false;
    std::atomic<bool> broken{false}; // the reading failed: no window is worth running

    void append(const float* block, size_t count) {
        while (count > 0) {
            if (pieces.empty() || pieces.back().size() == piece) {
                pieces.emplace_back().reserve(piece);
            }
            std::vector<float>& last = pieces.back();
            const size_t take = std::min(count, piece - last.size());
            last.insert(last.end(), block, block + take);
            block += take;
            count -= take;
            size += take;
        }
    }
    void copy(size_t start, size_t count, float* out) const {
        if (given) {
            std::copy_n(given + start, count, out);
            return;
        }
        while (count > 0) {
            const size_t at = start % piece, take = std::min(count, piece - at);
            std::copy_n(pieces[start / piece].data() + at, take, out);
            start += take;
            count -= take;
            out += take;
        }
    }
};

DiarizationResult OfflineDiarizer::process(const std::vector<float>& samples, const StepProgress& progress,
                                           const CancelToken& cancel) const {
    Samples given;
    given.given = samples.data();
    given.size = samples.size();
    given.ended = true;
    return run(given, progress, cancel);
}

DiarizationResult OfflineDiarizer::process(const SampleReader& read, const StepProgress& progress,
                                           const CancelToken& cancel) const {
    if (!models_) {
        throw SesviraError::message(QStringLiteral("Die Sprechertrennungsmodelle sind nicht geladen."));
    }
    Samples arriving;
    std::exception_ptr readError;
    std::atomic<bool> finished{false};
    // The decoding is serial; beside the windows' networks it takes no time of its own.
    const auto reading = [&] {
        try {
            read([&](const float* block, size_t count) {
                if (finished.load(std::memory_order_relaxed) || cancel.isCancelled()) {
                    return false;
                }
                {
                    const std::lock_guard<std::mutex> guard(arriving.lock);
                    arriving.append(block, count);
                }
                arriving.arrived.notify_all();
                return true;
            });
        } catch (...) {
            readError = std::current_exception();
            arriving.broken = true;
        }
        {
            const std::lock_guard<std::mutex> guard(arriving.lock);
            arriving.ended = true;
        }
        arriving.arrived.notify_all();
    };
    // Joined however the windows end; a failed window stops the reading.
    struct Reader {
        std::atomic<bool>& finished;
        std::thread thread;
        ~Reader() {
            finished = true;
            thread.join();
        }
    };
    std::optional<DiarizationResult> result;
    {
        const Reader reader{finished, std::thread(reading)};
        result = run(arriving, progress, cancel);
    }
    if (readError) {
        std::rethrow_exception(readError);
    }
    return std::move(*result);
}

namespace {

// One window's networks: its local speakers and one embedding for each that talks.
struct WindowOutcome {
    Diarization::PlacedWindow placed;
    std::vector<std::vector<float>> vectors;
    std::vector<int> speakers;
    std::exception_ptr error;
    size_t available = 0; // samples of the window inside the file
    bool done = false;
};

// The windows placed on the frame grid and their embeddings, each with its window and local speaker.
struct Embedded {
    std::vector<Diarization::PlacedWindow> windows;
    std::vector<std::vector<float>> embeddings;
    std::vector<size_t> embeddingWindow;
    std::vector<std::pair<size_t, int>> embeddingOwner; // window, local speaker
};

} // namespace

// The segmentation and embedding passes of every window. Windows run side by side, a group of the
// models' windowsAtOnce() per task (the networks inside a task do not split again), which keeps
// every core busy where one window alone has serial parts. Each worker of one pool job claims the
// next task as it comes free (windows differ in cost: one without speakers needs no embedding);
// the pool's own pieces of a job of an hour's windows would hold twenty windows each, and a worker
// still running one at the end kept the others waiting for up to a quarter of a minute. The last
// windows go one a task; while the samples still arrive, a group is claimed only once its samples
// are there and as many windows follow, so the tasks are cut as with all samples at hand. Progress
// follows the window order, reported by the worker that completes the next windows in order once
// the window count is known; a cancellation or a failed window stops the windows not yet begun.
// The outcomes are a deque, which keeps each outcome in place as windows are added; it is resized
// and indexed under the samples' lock, each outcome worked on by its task alone.
class OfflineDiarizer::WindowPass {
public:
    WindowPass(const OfflineDiarizer& diarizer, Samples& samples, const StepProgress& progress,
               const CancelToken& cancel)
        : config_(diarizer.config_)
        , diarizer_(diarizer)
        , models_(*diarizer.models_)
        , samples_(samples)
        , progress_(progress)
        , cancel_(cancel)
        , windowSamples_(size_t(std::lround(config_.windowSeconds * sampleRate)))
        , step_(std::max<size_t>(1, size_t(std::lround(config_.stepSeconds * sampleRate))))
        , frameSeconds_(config_.windowSeconds / double(config_.framesPerWindow))
        , group_(std::max<size_t>(1, models_.windowsAtOnce()))
        , singlesAtMost_(2 * Neural::workerCount()) {}

    // Every window's outcome, in window order; the first failure is kept with its outcome.
    std::deque<WindowOutcome> run() {
        Neural::parallelFor(Neural::workerCount(), [&](size_t, size_t) { work(); });
        return std::move(outcomes_);
    }

private:
    // One task's windows, claimed together.
    struct Group {
        size_t first = 0, count = 0;
        std::vector<std::vector<float>> windows, logits;
        std::vector<WindowOutcome*> outs;
        std::vector<std::vector<std::vector<bool>>> masks;
    };

    bool stopped() const {
        return cancel_.isCancelled() || failed_.load(std::memory_order_relaxed) || samples_.broken.load();
    }

    // Runs `step`; a failure is kept with the outcome and stops the others.
    template <typename Step> bool guarded(WindowOutcome& out, const Step& step) {
        try {
            step();
            return true;
        } catch (...) {
            out.error = std::current_exception();
            failed_.store(true, std::memory_order_relaxed);
            return false;
        }
    }

    // Window k exists when k·step is a start of windowStarts(count); that of the last is known once
    // the end is.
    bool exists(size_t k) const {
        return k == 0 ? samples_.size > 0 : (k - 1) * step_ + windowSamples_ < samples_.size;
    }

    // Called with the lock held, once the window's samples have arrived or the end is known.
    std::vector<float> windowAt(size_t start, WindowOutcome& out) const {
        std::vector<float> window(windowSamples_, 0.0f);
        out.available = start < samples_.size ? std::min(windowSamples_, samples_.size - start) : 0;
        samples_.copy(start, out.available, window.data());
        return window;
    }

    // The next task's windows and their samples; false once there are none (or the pass stopped).
    bool claim(Group& g) {
        std::unique_lock<std::mutex> lock(samples_.lock);
        while (g.count == 0 && !stopped()) {
            if (samples_.ended) {
                if (!total_) {
                    total_ = diarizer_.windowStarts(samples_.size).size();
                }
                if (claimed_ >= *total_) {
                    break;
                }
                const size_t singles = std::min(*total_, singlesAtMost_), grouped = *total_ - singles;
                g.count = claimed_ < grouped ? std::min(group_, grouped - claimed_) : 1;
            } else if (exists(claimed_ + group_ - 1 + singlesAtMost_)) {
                g.count = group_;
            } else {
                samples_.arrived.wait_for(lock, std::chrono::milliseconds(20));
            }
        }
        if (g.count == 0) {
            return false;
        }
        g.first = claimed_;
        claimed_ += g.count;
        if (outcomes_.size() < claimed_) {
            outcomes_.resize(claimed_);
        }
        for (size_t k = 0; k < g.count; ++k) {
            g.outs.push_back(&outcomes_[g.first + k]);
            g.windows.push_back(windowAt((g.first + k) * step_, *g.outs[k]));
        }
        return true;
    }

    void segment(Group& g) const {
        if (g.count == 1) {
            g.logits.push_back(models_.segment(g.windows.front()));
        } else {
            g.logits = models_.segmentWindows(g.windows);
        }
        if (g.logits.size() != g.count) {
            throw SesviraError::message(QStringLiteral("Die Segmentierung lieferte zu wenige Fenster."));
        }
    }

    // A window's place on the frame grid and its local speakers; returns the masks to embed.
    std::vector<std::vector<bool>> place(size_t start, const std::vector<float>& logits,
                                         WindowOutcome& out) const {
        using namespace Diarization;
        if (logits.size() < config_.framesPerWindow * powersetClasses) {
            throw SesviraError::message(QStringLiteral("Die Segmentierung lieferte zu wenige Frames."));
        }
        out.placed.startFrame = size_t(std::lround(double(start) / sampleRate / frameSeconds_));
        out.placed.activity = decodePowerset(logits.data(), config_.framesPerWindow);
        // Frames past the file's end carry no speech, whatever the network says about the padding.
        const size_t valid = size_t(std::ceil(double(out.available) / sampleRate / frameSeconds_));
        for (size_t f = valid; f < out.placed.activity.frames; ++f) {
            std::fill_n(out.placed.activity.values.begin() + ptrdiff_t(f * localSpeakers), localSpeakers,
                        0.0f);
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
    }

    // A window without local speakers needs no embedding.
    void embed(Group& g) const {
        std::vector<std::vector<std::vector<float>>> vectors(g.count);
        if (g.count == 1) {
            if (!g.masks.front().empty()) {
                vectors.front() = models_.embed(g.windows.front(), g.masks.front());
            }
        } else {
            vectors = models_.embedWindows(g.windows, g.masks);
        }
        for (size_t k = 0; k < g.count; ++k) {
            if (k >= vectors.size() || vectors[k].size() != g.masks[k].size()) {
                throw SesviraError::message(
                    QStringLiteral("Die Stimmerkennung lieferte zu wenige Einbettungen."));
            }
            g.outs[k]->vectors = std::move(vectors[k]);
        }
    }

    // Marks the group's windows done and reports the windows now done in order.
    void complete(const Group& g) {
        const std::lock_guard<std::mutex> lock(samples_.lock);
        for (WindowOutcome* out : g.outs) {
            out->done = true;
        }
        while (total_ && reported_ < outcomes_.size() && outcomes_[reported_].done) {
            ++reported_;
            if (progress_) {
                progress_(int(reported_), int(*total_));
            }
        }
    }

    // One worker: claims tasks until there are none or a window failed.
    void work() {
        for (;;) {
            Group g;
            if (!claim(g)) {
                return;
            }
            if (!guarded(*g.outs.front(), [&] { segment(g); })) {
                return;
            }
            g.masks.resize(g.count);
            for (size_t k = 0; k < g.count; ++k) {
                const auto placing = [&] {
                    g.masks[k] = place((g.first + k) * step_, g.logits[k], *g.outs[k]);
                };
                if (!guarded(*g.outs[k], placing)) {
                    return;
                }
            }
            if (stopped() || !guarded(*g.outs.front(), [&] { embed(g); })) {
                return;
            }
            complete(g);
        }
    }

    const OfflineDiarizerConfig& config_;
    const OfflineDiarizer& diarizer_;
    const DiarizationModels& models_;
    Samples& samples_;
    const StepProgress& progress_;
    const CancelToken& cancel_;
    const size_t windowSamples_, step_;
    const double frameSeconds_;
    const size_t group_, singlesAtMost_;
    std::deque<WindowOutcome> outcomes_;
    size_t reported_ = 0, claimed_ = 0;
    std::optional<size_t> total_; // windows, once the end is known
    std::atomic<bool> failed_{false};
};

namespace {

// The outcomes' windows and their normalised embeddings, in window order.
Embedded collectEmbeddings(std::deque<WindowOutcome>& outcomes) {
    Embedded e;
    for (size_t w = 0; w < outcomes.size(); ++w) {
        WindowOutcome& out = outcomes[w];
        for (size_t k = 0; k < out.vectors.size(); ++k) {
            Diarization::normalize(out.vectors[k]);
            e.embeddings.push_back(std::move(out.vectors[k]));
            e.embeddingWindow.push_back(w);
            e.embeddingOwner.push_back({e.windows.size(), out.speakers[k]});
        }
        e.windows.push_back(std::move(out.placed));
    }
    return e;
}

// The embeddings' speakers, also written into each window's local speakers.
std::vector<int> assignSpeakers(Embedded& e, const OfflineDiarizerConfig& config) {
    Diarization::ClusteringOptions options;
    options.threshold = config.clusteringThreshold;
    options.minimumClusterSize = config.minimumClusterSize;
    const std::vector<int> labels = Diarization::clusterEmbeddings(e.embeddings, e.embeddingWindow, options);
    for (size_t i = 0; i < labels.size(); ++i) {
        e.windows[e.embeddingOwner[i].first].speaker[e.embeddingOwner[i].second] = labels[i];
    }
    return labels;
}

QString speakerId(int speaker) {
    return QStringLiteral("speaker_%1").arg(speaker);
}

// Each speaker's normalised centroid.
std::map<QString, std::vector<float>> speakerDatabase(const Embedded& e, const std::vector<int>& labels,
                                                      int speakerCount) {
    std::map<QString, std::vector<float>> database;
    for (int s = 0; s < speakerCount; ++s) {
        std::vector<float> centroid;
        for (size_t i = 0; i < labels.size(); ++i) {
            if (labels[i] != s) {
                continue;
            }
            centroid.resize(e.embeddings[i].size(), 0.0f);
            for (size_t d = 0; d < centroid.size(); ++d) {
                centroid[d] += e.embeddings[i][d];
            }
        }
        Diarization::normalize(centroid);
        database[speakerId(s)] = std::move(centroid);
    }
    return database;
}

// The speakers' runs as segments in seconds, each with the mean of the speaker's window embeddings
// from the windows the run overlaps.
std::vector<DiarizationSegment> segmentsOfRuns(const Embedded& e, const std::vector<int>& labels,
                                               const std::vector<Diarization::SpeakerRun>& runs,
                                               double duration, double frameSeconds) {
    std::vector<DiarizationSegment> segments;
    for (const Diarization::SpeakerRun& run : runs) {
        DiarizationSegment segment;
        segment.speakerId = speakerId(run.speaker);
        segment.start = float(std::min(duration, double(run.startFrame) * frameSeconds));
        segment.end = float(std::min(duration, double(run.endFrame) * frameSeconds));
        if (segment.end <= segment.start) {
            continue;
        }
        std::vector<float> mean;
        int used = 0;
        for (size_t i = 0; i < labels.size(); ++i) {
            const Diarization::PlacedWindow& w = e.windows[e.embeddingOwner[i].first];
            if (labels[i] != run.speaker || w.startFrame >= run.endFrame ||
                w.startFrame + w.activity.frames <= run.startFrame) {
                continue;
            }
            mean.resize(e.embeddings[i].size(), 0.0f);
            for (size_t d = 0; d < mean.size(); ++d) {
                mean[d] += e.embeddings[i][d];
            }
            ++used;
        }
        for (float& v : mean) {
            v /= float(std::max(used, 1));
        }
        segment.embedding = std::move(mean);
        segments.push_back(std::move(segment));
    }
    return segments;
}

} // namespace

DiarizationResult OfflineDiarizer::run(Samples& samples, const StepProgress& progress,
                                       const CancelToken& cancel) const {
    const Neural::FreeMemoryAtEnd freeAtEnd;
    if (!models_) {
        throw SesviraError::message(QStringLiteral("Die Sprechertrennungsmodelle sind nicht geladen."));
    }
    std::deque<WindowOutcome> outcomes = WindowPass(*this, samples, progress, cancel).run();
    for (const WindowOutcome& out : outcomes) {
        if (out.error) {
            std::rethrow_exception(out.error);
        }
    }
    cancel.throwIfCancelled();
    if (samples.broken) {
        return {};
    }
    // Every window ran, so the end is known and the samples stay as they are.
    const double frameSeconds = config_.windowSeconds / double(config_.framesPerWindow);
    const size_t sampleCount = samples.size;
    const size_t totalFrames = size_t(std::ceil(double(sampleCount) / sampleRate / frameSeconds));
    Embedded embedded = collectEmbeddings(outcomes);
    const std::vector<int> labels = assignSpeakers(embedded, config_);
    const int speakerCount = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;

    DiarizationResult result;
    result.segments = segmentsOfRuns(embedded, labels,
                                     Diarization::reconstruct(embedded.windows, totalFrames, speakerCount),
                                     double(sampleCount) / sampleRate, frameSeconds);
    result.speakerDatabase = speakerDatabase(embedded, labels, speakerCount);
    return result;
}

} // namespace SesviraKit
