#pragma once

#include "SesviraKit/inference/neural/ReducedProducts.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SesviraKit::Diarization {

// The voice-embedding network: a ResNet over the window's fbank (time × 80 bands, one input
// channel), stages of residual blocks whose first block halves time and bands (except in the first
// stage), batch norm folded into the convolutions, then the mean and standard deviation over time
// of each frame's channel-major values (channels × bands), a linear layer, unit length.
//
// Files (convolutions [out, band tap, time tap, in]: the MLX conversion's (0, 2, 3, 1) of PyTorch's
// [out, in, band tap, time tap]; they are turned time first at load):
// "conv1.{weight,bias}", "layer<L>.<N>.{conv1,conv2}.{weight,bias}", "layer<L>.<N>.shortcut.{weight,bias}"
// where a block changes shape, "embedding.{weight,bias}"; "config.json" may give "sample_rate",
// "n_mels" and "embedding_dim", which must agree with the tensors.
class EmbeddingNetwork {
public:
    // Reads the folder's "config.json" and safetensors files; every shape is checked before data is
    // read. Throws with a German text for missing or damaged files.
    static std::shared_ptr<const EmbeddingNetwork> load(const QString& folder);

    // One unit-length embedding per mask; a mask holds one flag per segmentation frame of the
    // window. The network runs once for the window. Thread-safe.
    std::vector<std::vector<float>> embed(const std::vector<float>& window,
                                          const std::vector<std::vector<bool>>& masks) const;
    // The same for several windows, masks[w] for windows[w] (none for a window without masks), bit
    // for bit as one by one: the feature maps' memory, tens of MB, serves one window after the
    // other instead of coming fresh from the kernel for each.
    std::vector<std::vector<std::vector<float>>>
    embed(const std::vector<std::vector<float>>& windows,
          const std::vector<std::vector<std::vector<bool>>>& masks) const;

    size_t dimension() const { return dimension_; }
    // What the convolutions' products run in (those of eight input channels or more: not the first,
    // of one), chosen at load for this processor; chosenPrecision() is what a load now chooses.
    Neural::Precision precision() const { return precision_; }
    static Neural::Precision chosenPrecision();
    // Network frames (after all strides) of a window of `samples` samples at 16 kHz.
    size_t frames(size_t samples) const;

    // The network frames a mask's statistics pool over: frame j counts when segmentation frame
    // ⌊j · segmentation frames / network frames⌋ is flagged (the mask resized by nearest index, as
    // the statistics pooling of the published pipeline resizes it); with fewer than two such
    // frames, every frame overlapping a flagged one; with none at all, every frame.
    static std::vector<bool> pooledFrames(const std::vector<bool>& mask, size_t networkFrames);

private:
    struct Conv {
        size_t in = 0, out = 0, kernel = 1, stride = 1;
        std::vector<float> weight, bias;
        std::vector<float> winograd;                 // the weights transformed, for 3×3 of stride one
        std::vector<Neural::ReducedWeights> reduced; // instead, in a reduced precision
        Neural::ReducedWeights unfolded;             // the others' (strided, 1×1) in that precision
    };
    struct Block {
        Conv conv1, conv2;
        std::optional<Conv> shortcut;
    };

    // The feature maps of one window, kept for the next.
    struct Maps {
        std::vector<float> current, inner, projected, next;
    };

    EmbeddingNetwork() = default;
    std::vector<std::vector<float>> embed(const std::vector<float>& window,
                                          const std::vector<std::vector<bool>>& masks, Maps& maps) const;
    static size_t outputSize(size_t size, const Conv& conv);
    void run(const Conv& conv, const std::vector<float>& input, size_t& height, size_t& width,
             std::vector<float>& output, const float* residual, bool relu) const;

    Conv stem_;
    std::vector<Block> blocks_;
    size_t channels_ = 0; // of the last stage
    size_t rows_ = 0;     // bands left after the strides
    size_t dimension_ = 0;
    Neural::Precision precision_ = Neural::Precision::Float32;
    std::vector<float> projection_, projectionBias_; // [dimension × 2·channels·rows]
};

} // namespace SesviraKit::Diarization
