#pragma once

#include "SesviraKit/inference/parakeet/ParakeetConfig.h"

#include <cstddef>
#include <vector>

namespace SesviraKit {

// NeMo's log-mel front end: pre-emphasis, centred frames under a symmetric Hann window, the power
// spectrum, Slaney mel filters, the log with a guard and each band normalised over the signal.
class ParakeetFeatures {
public:
    // Slaney-style triangular filters with area normalisation: [bands × (fftSize/2 + 1)].
    static std::vector<float> melFilters(int bands, int fftSize, int rate, double low, double high);
    // Symmetric Hann of the window length, centred in the transform of fftSize.
    static std::vector<float> window(int fftSize, int windowLength);
    // Log-mel features [frames × bands] of 16 kHz samples with the model's filters and window.
    static std::vector<float> compute(const ParakeetConfig& c, const std::vector<float>& filters,
                                      const std::vector<float>& window, const float* samples, size_t count);
};

} // namespace SesviraKit
