#pragma once

#include "SesviraKit/platform/neural/Kernels.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace SesviraKit::Diarization {

// The speaker-segmentation network of the offline diarizer: a SincNet front end on the 16 kHz
// waveform, bidirectional LSTM layers, linear layers and a powerset classifier. Every dimension
// comes from the model files; the loaded network is read-only, so one instance serves several
// threads at once.
class SegmentationNetwork {
public:
    // Reads "config.json" and the safetensors files of `folder`; throws a German SesviraError for
    // missing or damaged files, before anything large is allocated.
    static std::shared_ptr<const SegmentationNetwork> load(const QString& folder);

    // Log-probabilities [frames × classes()] of one window of 16 kHz samples.
    std::vector<float> logits(const std::vector<float>& window) const;
    // Output frames for a window of `samples` (0 when it is too short for the front end).
    size_t frames(size_t samples) const;
    size_t classes() const { return classes_; }

private:
    struct Conv {
        size_t in = 0, out = 0, kernel = 0, stride = 1, pool = 1;
        std::vector<float> weight; // [out × kernel × in]
        std::vector<float> bias;   // [out], zeros when the file has none
        std::vector<float> gain, shift; // InstanceNorm after the pooling, [out]
    };
    struct Lstm {
        size_t in = 0, hidden = 0;
        // [4·hidden × in], gates i, f, g, o; packed once, as every window's products read it whole.
        Neural::PackedWeights inputWeight;
        std::vector<float> recurrentWeightT;  // [hidden × 4·hidden], transposed for the step product
        std::vector<float> bias;              // [4·hidden]
    };
    struct Linear {
        size_t in = 0, out = 0;
        std::vector<float> weight; // [out × in]
        std::vector<float> bias;   // [out]
    };

    SegmentationNetwork() = default;
    // The recurrence of one direction over the input products [frames × 4·hidden].
    void runDirection(const Lstm& layer, const float* projection, size_t frames, bool backward, float* output,
                      size_t outputStride) const;

    float waveGain_ = 1.0f, waveShift_ = 0.0f;
    std::vector<Conv> convs_;
    std::vector<std::pair<Lstm, Lstm>> lstms_; // forward, backward
    std::vector<Linear> linears_;
    Linear classifier_;
    size_t classes_ = 0;
};

} // namespace SesviraKit::Diarization
