#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/inference/diarization/DiarizationClustering.h"
#include "SesviraKit/inference/diarization/DiarizationResult.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace SesviraKit {

// The two networks the offline diarizer runs, loaded and read-only (safe from several threads).
class DiarizationModels {
public:
    virtual ~DiarizationModels() = default;
    // Powerset logits [frames × 7] of one window of 16 kHz samples (zero-padded to the window).
    virtual std::vector<float> segment(const std::vector<float>& window) const = 0;
    // How many windows one call of segmentWindows takes best; 1: segment one by one.
    virtual size_t windowsAtOnce() const { return 1; }
    // The logits of several windows, each as segment would give them.
    virtual std::vector<std::vector<float>>
    segmentWindows(const std::vector<std::vector<float>>& windows) const {
        std::vector<std::vector<float>> out;
        for (const std::vector<float>& window : windows) {
            out.push_back(segment(window));
        }
        return out;
    }
    // One voice embedding per mask (segmentation frames of the window where the speaker counts);
    // the network runs once for the window.
    virtual std::vector<std::vector<float>> embed(const std::vector<float>& window,
                                                  const std::vector<std::vector<bool>>& masks) const = 0;
    // The embeddings of several windows, masks[w] for windows[w], each as embed would give them; a
    // window without masks gets none.
    virtual std::vector<std::vector<std::vector<float>>>
    embedWindows(const std::vector<std::vector<float>>& windows,
                 const std::vector<std::vector<std::vector<bool>>>& masks) const {
        std::vector<std::vector<std::vector<float>>> out(windows.size());
        for (size_t w = 0; w < windows.size() && w < masks.size(); ++w) {
            if (!masks[w].empty()) {
                out[w] = embed(windows[w], masks[w]);
            }
        }
        return out;
    }
};

struct OfflineDiarizerConfig {
    double windowSeconds = 10.0;
    double stepSeconds = 2.5;
    size_t framesPerWindow = 589;
    float clusteringThreshold = 0.7f;
    size_t minimumClusterSize = 2;
    // Fewer frames of a speaker alone than this: its embedding pools over all its frames.
    size_t minimumAloneFrames = 30;
};

// Who speaks when in one audio file, on this computer: segmentation of overlapping windows into
// up to three local speakers, one voice embedding per local speaker and window, clustering of the
// embeddings into speakers, and per frame the speakers most active over the overlapping windows.
class OfflineDiarizer {
public:
    static constexpr int sampleRate = 16000;

    using StepProgress = std::function<void(int n, int m)>;
    // Reads the two model folders and returns the loaded networks; throws with a
    // German text for missing or damaged files.
    using ModelLoader = std::function<std::shared_ptr<const DiarizationModels>(
        const QString& segmentationFolder, const QString& embeddingFolder)>;

    // `loader` empty: the built-in loader (loadModels).
    explicit OfflineDiarizer(OfflineDiarizerConfig config = {}, ModelLoader loader = {});
    // With networks already loaded (benchmarks, tests).
    OfflineDiarizer(std::shared_ptr<const DiarizationModels> models, OfflineDiarizerConfig config = {});

    const OfflineDiarizerConfig& config() const { return config_; }

    // Loads both networks from their model folders with the loader. Blocks; throws.
    void prepare(const QString& segmentationFolder, const QString& embeddingFolder);
    bool isPrepared() const { return models_ != nullptr; }

    // Mono 16 kHz samples. Blocks (worker thread) and throws; `progress` gets n of m windows done,
    // in order, from the pool's threads that run the windows.
    DiarizationResult process(const std::vector<float>& samples, const StepProgress& progress = {},
                              const CancelToken& cancel = {}) const;
    // Hands the samples to `append` block by block, in order; stops when it returns false.
    using SampleReader = std::function<void(const std::function<bool(const float*, size_t)>& append)>;
    // The same while the samples are still being decoded: `read` runs on a thread of its own and the
    // windows it has delivered run meanwhile; the result is that of process() on all the samples.
    // The first reports wait until the end of the samples is known. A failure of `read` is thrown.
    DiarizationResult process(const SampleReader& read, const StepProgress& progress = {},
                              const CancelToken& cancel = {}) const;

    // Start sample of each window of a signal of `count` samples; the last may run past the end.
    std::vector<size_t> windowStarts(size_t count) const;

    // The built-in loader: checks each folder's "config.json" and safetensors files (header, the
    // tensors each network needs) before anything is allocated.
    static std::shared_ptr<const DiarizationModels> loadModels(const QString& segmentationFolder,
                                                               const QString& embeddingFolder);
    // Whether a model folder holds what loading needs ("config.json" and a safetensors file).
    static bool isComplete(const QString& modelFolder);

private:
    struct Samples;
    class WindowPass;
    DiarizationResult run(Samples& samples, const StepProgress& progress, const CancelToken& cancel) const;

    OfflineDiarizerConfig config_;
    ModelLoader loader_;
    std::shared_ptr<const DiarizationModels> models_;
};

} // namespace SesviraKit
