#pragma once

#include "SesviraKit/inference/neural/PackedProducts.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace SesviraKit::Diarization {

class ModelFiles;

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
    // The same for several windows, bit for bit as one by one. Windows of one length next to each
    // other step their recurrences together: one read of a layer's recurrent weights per step
    // serves all of them.
    std::vector<std::vector<float>> logits(const std::vector<std::vector<float>>& windows) const;
    // Output frames for a window of `samples` (0 when it is too short for the front end).
    size_t frames(size_t samples) const;
    size_t classes() const { return classes_; }

private:
    struct Conv {
        size_t in = 0, out = 0, kernel = 0, stride = 1, pool = 1;
        std::vector<float> weight;      // [out × kernel × in]
        std::vector<float> bias;        // [out], zeros when the file has none
        std::vector<float> gain, shift; // InstanceNorm after the pooling, [out]
    };
    struct Lstm {
        size_t in = 0, hidden = 0;
        // [4·hidden × in], gates i, f, g, o; packed once, as every window's products read it whole.
        Neural::PackedWeights inputWeight;
        std::vector<float> recurrentWeightT; // [hidden × 4·hidden], transposed for the step product
        std::vector<float> bias;             // [4·hidden]
    };
    struct Linear {
        size_t in = 0, out = 0;
        std::vector<float> weight; // [out × in]
        std::vector<float> bias;   // [out]
    };

    SegmentationNetwork() = default;
    struct ShapeCheck;
    // The shapes of each part from the tensors, checked against "config.json"; the front end and
    // the recurrence return the width they pass on.
    size_t readFrontEndShapes(const ShapeCheck& check);
    size_t readRecurrenceShapes(const ShapeCheck& check, size_t channels);
    void readHeadShapes(const ShapeCheck& check, size_t hidden);
    void checkWindow(const ShapeCheck& check) const;
    // Once every shape is known: the values.
    void readWeights(const ModelFiles& files);
    std::vector<std::vector<float>> run(const std::vector<const std::vector<float>*>& windows) const;
    // The normalised waveform through the convolutions: [frames × channels].
    std::vector<float> frontEnd(const std::vector<float>& window) const;
    // The linear layers and the classifier on the last LSTM's output [frames × 2·hidden].
    std::vector<float> head(std::vector<float> x, size_t frames) const;
    // The recurrences of one direction for `count` windows of `frames` frames, each over its input
    // products [frames × 4·hidden].
    void runDirection(const Lstm& layer, const float* const* projections, float* const* outputs, size_t count,
                      size_t frames, bool backward, size_t outputStride) const;

    float waveGain_ = 1.0f, waveShift_ = 0.0f;
    std::vector<Conv> convs_;
    std::vector<std::pair<Lstm, Lstm>> lstms_; // forward, backward
    std::vector<Linear> linears_;
    Linear classifier_;
    size_t classes_ = 0;
};

} // namespace SesviraKit::Diarization
