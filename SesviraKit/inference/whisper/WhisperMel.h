#pragma once

#include <cstddef>
#include <vector>

namespace SesviraKit {

// Whisper's log-mel front end: 25 ms Hann windows every 10 ms on 16 kHz audio, power spectrum,
// the model's own mel filters, log10, clamped to 8 below the peak and scaled to about [-1, 1].
class WhisperMel {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int fftSize = 400;
    static constexpr int hop = 160;
    static constexpr int bins = fftSize / 2 + 1;

    // filters: [bands × bins]. The samples are zero-padded (or cut) to frames × hop; the result is
    // [bands × frames], row-major.
    static std::vector<float> compute(const float* samples, size_t count, const std::vector<float>& filters,
                                      int bands, int frames);
};

} // namespace SesviraKit
