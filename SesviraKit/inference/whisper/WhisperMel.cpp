#include "WhisperMel.h"

#include "SesviraKit/inference/neural/Products.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace SesviraKit {

namespace {

// Hann-windowed DFT basis: rows 0…200 the cosines, rows 201…401 the sines.
const std::vector<float>& basis() {
    static std::vector<float> table;
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int n = WhisperMel::fftSize;
        table.resize(size_t(2 * WhisperMel::bins * n));
        for (int k = 0; k < WhisperMel::bins; ++k) {
            for (int i = 0; i < n; ++i) {
                const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n);
                const double angle = 2.0 * M_PI * double((long(k) * i) % n) / n;
                table[size_t(k * n + i)] = float(window * std::cos(angle));
                table[size_t((WhisperMel::bins + k) * n + i)] = float(-window * std::sin(angle));
            }
        }
    });
    return table;
}

} // namespace

std::vector<float> WhisperMel::compute(const float* samples, size_t count, const std::vector<float>& filters,
                                       int bands, int frames) {
    const size_t length = size_t(frames) * hop;
    count = std::min(count, length);
    constexpr size_t pad = fftSize / 2;
    // Reflect-padded signal around the zero-padded window, as a centred STFT sees it.
    std::vector<float> padded(length + 2 * pad, 0.0f);
    std::copy(samples, samples + count, padded.begin() + pad);
    const auto at = [&](long i) { return (i >= 0 && size_t(i) < count) ? samples[i] : 0.0f; };
    for (size_t i = 1; i <= pad; ++i) {
        padded[pad - i] = at(long(i));
        padded[pad + length - 1 + i] = at(long(length - 1 - i));
    }

    std::vector<float> framed(size_t(frames) * fftSize);
    for (int t = 0; t < frames; ++t)
        std::copy_n(padded.begin() + long(t) * hop, fftSize, framed.begin() + long(t) * fftSize);

    std::vector<float> spectrum(size_t(frames) * 2 * bins);
    Neural::matmulTransposed(framed.data(), basis().data(), spectrum.data(), size_t(frames), 2 * bins,
                             fftSize);
    std::vector<float> power(size_t(frames) * bins);
    for (int t = 0; t < frames; ++t) {
        const float* row = spectrum.data() + size_t(t) * 2 * bins;
        for (int k = 0; k < bins; ++k)
            power[size_t(t) * bins + k] = row[k] * row[k] + row[bins + k] * row[bins + k];
    }

    std::vector<float> mel(size_t(bands) * frames);
    Neural::matmulTransposed(filters.data(), power.data(), mel.data(), size_t(bands), size_t(frames), bins);
    float peak = -1e30f;
    for (float& v : mel) {
        v = std::log10(std::max(v, 1e-10f));
        peak = std::max(peak, v);
    }
    for (float& v : mel)
        v = (std::max(v, peak - 8.0f) + 4.0f) / 4.0f;
    return mel;
}

} // namespace SesviraKit
