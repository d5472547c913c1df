#pragma once

#include <cstddef>
#include <vector>

namespace SesviraKit {

// Whisper's log-mel front end: 25 ms Hann windows every 10 ms on 16 kHz audio, power spectrum,
// the model's own mel filters, log10, clamped to 8 below the peak and scaled to about [-1, 1].
// As the reference computes it, the log-mel belongs to a whole stretch of audio (a file, or a
// stretch decoded as one): frame t is centred on sample t · hop, the stretch is reflected at its
// start and zero past its end, and every window of it is clamped below the stretch's own peak.
class WhisperMel {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int fftSize = 400;
    static constexpr int hop = 160;
    static constexpr int bins = fftSize / 2 + 1;

    // The largest log10 mel value of the stretch of `count` samples; filters: [bands × bins].
    static float peak(const float* samples, size_t count, const std::vector<float>& filters, int bands);
    // `frames` frames of the stretch's log-mel, the first centred on sample `first`, clamped at
    // `peak` − 8; [bands × frames], row-major. Frames past the end are those of silence.
    static std::vector<float> window(const float* samples, size_t count, size_t first, int frames,
                                     const std::vector<float>& filters, int bands, float peak);
    // The first `frames` frames of the log-mel of `samples` as a stretch of its own.
    static std::vector<float> compute(const float* samples, size_t count, const std::vector<float>& filters,
                                      int bands, int frames);
};

} // namespace SesviraKit
