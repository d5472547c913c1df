#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace SesviraKit {

// Word timing from cross-attention: the attention of the later decoder layers over the audio
// frames is normalised, smoothed and followed by a monotonic path (dynamic time warping); where
// the path moves to the next token marks that token's start.
class WhisperAlignment {
public:
    // Cheapest monotonic path through cost [rows × cols] from (0, 0) to (rows-1, cols-1), as
    // (row, column) steps.
    static std::vector<std::pair<int, int>> path(const std::vector<float>& cost, int rows, int cols);
    // Median over a window of `width` (odd) along a row, mirrored at the ends.
    static void medianFilter(float* row, size_t length, int width);
    // scores: pre-softmax cross-attention [heads × tokens × stride] (stride ≥ frames); only the
    // first `frames` columns are used. Returns for every token row the time (seconds, 20 ms per
    // column) at which the path reaches it.
    static std::vector<float> tokenStarts(const std::vector<float>& scores, int heads, int tokens, int stride,
                                          int frames);
};

} // namespace SesviraKit
