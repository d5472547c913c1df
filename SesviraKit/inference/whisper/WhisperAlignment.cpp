/*
 * Turns the cross-attention scores of several heads into one start time per token. tokenStarts
 * makes each head's scores comparable, smooths them through medianFilter and averages them into
 * one token-by-frame matrix. It then hands the negated matrix to path, whose steps tell at which
 * frame each token is first reached. No state is kept between calls; medianFilter rewrites the row
 * it is given, the other two return new vectors.
 */
#include "WhisperAlignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace SesviraKit {

std::vector<std::pair<int, int>> WhisperAlignment::path(const std::vector<float>& x, int rows, int cols) {
    const float inf = std::numeric_limits<float>::infinity();
    const size_t w = size_t(cols) + 1;
    // One extra row and column hold the border, so cell (i, j) here stands for x at (i-1, j-1).
    // Only the corner is finite, which forces every path to begin at the first token and first
    // frame.
    std::vector<float> cost((size_t(rows) + 1) * w, inf);
    std::vector<signed char> trace((size_t(rows) + 1) * w, -1);
    cost[0] = 0;
    for (int j = 1; j <= cols; ++j) {
        for (int i = 1; i <= rows; ++i) {
            const float c0 = cost[size_t(i - 1) * w + size_t(j - 1)];
            const float c1 = cost[size_t(i - 1) * w + size_t(j)];
            const float c2 = cost[size_t(i) * w + size_t(j - 1)];
            float c;
            signed char t;
            if (c0 < c1 && c0 < c2) {
                c = c0;
                t = 0;
            } else if (c1 < c0 && c1 < c2) {
                c = c1;
                t = 1;
            } else {
                c = c2;
                t = 2;
            }
            cost[size_t(i) * w + size_t(j)] = x[size_t(i - 1) * size_t(cols) + size_t(j - 1)] + c;
            trace[size_t(i) * w + size_t(j)] = t;
        }
    }
    for (int j = 0; j <= cols; ++j)
        trace[size_t(j)] = 2;
    // In column 0 the walk back can only go up; with the initial -1 it would step left and j would
    // turn negative.
    for (int i = 0; i <= rows; ++i)
        trace[size_t(i) * w] = 1;
    std::vector<std::pair<int, int>> steps;
    int i = rows, j = cols;
    while (i > 0 || j > 0) {
        steps.emplace_back(i - 1, j - 1);
        const signed char t = trace[size_t(i) * w + size_t(j)];
        if (t == 0) {
            --i;
            --j;
        } else if (t == 1) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(steps.begin(), steps.end());
    // The walk also visits the border cells (-1, j) and (i, -1); drop them.
    steps.erase(
        std::remove_if(steps.begin(), steps.end(), [](auto s) { return s.first < 0 || s.second < 0; }),
        steps.end());
    return steps;
}

// Works in place from a padded copy, since later windows still need values already overwritten.
// With width 3, {5, 1, 9} is padded to {1, 5, 1, 9, 1} and becomes {1, 5, 1}.
void WhisperAlignment::medianFilter(float* row, size_t length, int width) {
    const int half = width / 2;
    // Mirroring reads row[half], so a row must be longer than half; shorter ones stay unsmoothed.
    if (half == 0 || length <= size_t(half))
        return;
    std::vector<float> padded(length + 2 * size_t(half));
    for (size_t i = 0; i < length; ++i)
        padded[i + size_t(half)] = row[i];
    for (int k = 1; k <= half; ++k) {
        padded[size_t(half - k)] = row[size_t(k)];
        padded[length - 1 + size_t(half + k)] = row[length - 1 - size_t(k)];
    }
    std::vector<float> window(static_cast<size_t>(width));
    for (size_t i = 0; i < length; ++i) {
        std::copy_n(padded.begin() + long(i), width, window.begin());
        std::nth_element(window.begin(), window.begin() + half, window.end());
        row[i] = window[size_t(half)];
    }
}

std::vector<float> WhisperAlignment::tokenStarts(const std::vector<float>& scores, int heads, int tokens,
                                                 int stride, int frames) {
    if (tokens <= 0 || frames <= 0)
        return std::vector<float>(size_t(std::max(0, tokens)), 0.0f);
    std::vector<float> matrix(size_t(tokens) * size_t(frames), 0.0f);
    std::vector<float> weights(size_t(tokens) * size_t(frames));
    for (int h = 0; h < heads; ++h) {
        // Softmax over the used frames.
        for (int t = 0; t < tokens; ++t) {
            const float* in = scores.data() + (size_t(h) * size_t(tokens) + size_t(t)) * size_t(stride);
            float* out = weights.data() + size_t(t) * size_t(frames);
            // With the peak subtracted the largest exponent is 0, so exp cannot overflow and the
            // sum is at least 1.
            const float peak = *std::max_element(in, in + frames);
            double sum = 0;
            for (int f = 0; f < frames; ++f) {
                out[f] = std::exp(in[f] - peak);
                sum += out[f];
            }
            for (int f = 0; f < frames; ++f)
                out[f] = float(out[f] / sum);
        }
        // Standardise every frame over the tokens.
        for (int f = 0; f < frames; ++f) {
            double mean = 0, var = 0;
            for (int t = 0; t < tokens; ++t)
                mean += weights[size_t(t) * size_t(frames) + size_t(f)];
            mean /= tokens;
            for (int t = 0; t < tokens; ++t) {
                const double d = weights[size_t(t) * size_t(frames) + size_t(f)] - mean;
                var += d * d;
            }
            const double sd = std::sqrt(var / tokens);
            for (int t = 0; t < tokens; ++t) {
                float& v = weights[size_t(t) * size_t(frames) + size_t(f)];
                // A frame on which all tokens agree, as with a single token, has no spread to
                // divide by and counts as 0.
                v = sd > 0 ? float((v - mean) / sd) : 0.0f;
            }
        }
        for (int t = 0; t < tokens; ++t) {
            medianFilter(weights.data() + size_t(t) * size_t(frames), size_t(frames), 7);
            for (int f = 0; f < frames; ++f)
                matrix[size_t(t) * size_t(frames) + size_t(f)] +=
                    weights[size_t(t) * size_t(frames) + size_t(f)] / float(heads);
        }
    }
    // path looks for the lowest sum, so strong attention has to become low cost.
    for (float& v : matrix)
        v = -v;
    const auto steps = path(matrix, tokens, frames);
    std::vector<float> starts(size_t(tokens), 0.0f);
    int previous = -1;
    // The path never skips a row, so every token gets a start and the starts never decrease. Steps
    // (0,0), (0,1), (1,2), (2,2) give 0, 0.04 and 0.04 seconds.
    for (const auto& [row, column] : steps) {
        if (row != previous) {
            starts[size_t(row)] = float(column) * 0.02f;
            previous = row;
        }
    }
    return starts;
}

} // namespace SesviraKit
