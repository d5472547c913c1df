#pragma once

#include <cstddef>
#include <vector>

namespace SesviraKit::Diarization {

// The voice-embedding front end, Kaldi style: samples of full scale 1 taken to 16-bit range
// (× 2^15), 25 ms Hamming frames every 10 ms of 16 kHz audio (only whole frames), DC removed,
// pre-emphasis 0.97, 512-point power spectrum, 80 triangular bands on the HTK mel scale from 20 to
// 8000 Hz, natural log of the energies floored at FLT_EPSILON, then each band's mean over the
// frames subtracted. Result [frames × 80], frame-major.
class Fbank {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int frameLength = 400;
    static constexpr int frameShift = 160;
    static constexpr int fftSize = 512;
    static constexpr int bands = 80;

    static size_t frameCount(size_t samples);
    static std::vector<float> compute(const float* samples, size_t count);
    // [bands × fftSize / 2] weights over the FFT bins below Nyquist.
    static const std::vector<float>& melFilters();
};

} // namespace SesviraKit::Diarization
