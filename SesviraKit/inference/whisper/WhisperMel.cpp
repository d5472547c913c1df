/*
 * Turns a stretch of samples into log10 mel energies in two passes. peak() scans the whole stretch
 * for its largest value; window() then computes a run of frames and clamps it against that peak,
 * so that windows cut from one stretch share one scale. Both go through logMel(), which frames the
 * samples, multiplies them with a DFT basis built on first use, squares, and applies the mel
 * filters. The peak given to window() has to come from the same samples and filters.
 */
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
                // Reducing k · i modulo n keeps the angle below 2π without changing its cosine or
                // sine: k = 200, i = 399 gives 79800 % 400 = 200, thus π instead of 399π.
                const double angle = 2.0 * M_PI * double((long(k) * i) % n) / n;
                table[size_t(k * n + i)] = float(window * std::cos(angle));
                table[size_t((WhisperMel::bins + k) * n + i)] = float(-window * std::sin(angle));
            }
        }
    });
    return table;
}

constexpr float floorLog = -10.0f; // log10 of the energy floor 1e-10

// log10 of the mel energies of `frames` frames centred on first, first + hop, …: [bands × frames].
std::vector<float> logMel(const float* samples, size_t count, size_t first, int frames,
                          const std::vector<float>& filters, int bands) {
    constexpr long pad = WhisperMel::fftSize / 2, n = WhisperMel::fftSize, bins = WhisperMel::bins;
    // A centred STFT of the stretch: reflected at its start, silence past its end.
    const auto at = [&](long i) {
        // Index −3 reads sample 3. The bound is tested after the reflection, so a stretch shorter
        // than the pad yields zeros there.
        if (i < 0)
            i = -i;
        return size_t(i) < count ? samples[i] : 0.0f;
    };
    std::vector<float> framed(size_t(frames) * size_t(n));
    for (long t = 0; t < frames; ++t) {
        const long centre = long(first) + t * WhisperMel::hop;
        float* row = framed.data() + size_t(t * n);
        for (long i = 0; i < n; ++i)
            row[i] = at(centre - pad + i);
    }
    std::vector<float> spectrum(size_t(frames) * 2 * bins);
    Neural::matmulTransposed(framed.data(), basis().data(), spectrum.data(), size_t(frames), 2 * bins, n);
    std::vector<float> power(size_t(frames) * bins);
    for (int t = 0; t < frames; ++t) {
        const float* row = spectrum.data() + size_t(t) * 2 * bins;
        for (long k = 0; k < bins; ++k)
            power[size_t(t) * bins + size_t(k)] = row[k] * row[k] + row[bins + k] * row[bins + k];
    }
    std::vector<float> mel(size_t(bands) * size_t(frames));
    // With the filters as the left operand the result comes out as [bands × frames] directly.
    Neural::matmulTransposed(filters.data(), power.data(), mel.data(), size_t(bands), size_t(frames), bins);
    for (float& v : mel)
        v = std::log10(std::max(v, 1e-10f));
    return mel;
}

} // namespace

float WhisperMel::peak(const float* samples, size_t count, const std::vector<float>& filters, int bands) {
    // Frames that reach no sample are silence, at the floor; the rest in blocks of a window's size.
    constexpr size_t block = 3000;
    // Frame t begins at sample 160 · t − 200. For 16000 samples this gives 16359 / 160 = 102
    // frames: the last, 101, begins at 15960, while frame 102 would begin at 16120.
    const size_t reaching = (count + fftSize / 2 + hop - 1) / hop;
    float best = floorLog;
    for (size_t first = 0; first < reaching; first += block) {
        const int frames = int(std::min(block, reaching - first));
        for (float v : logMel(samples, count, first * hop, frames, filters, bands))
            best = std::max(best, v);
    }
    return best;
}

std::vector<float> WhisperMel::window(const float* samples, size_t count, size_t first, int frames,
                                      const std::vector<float>& filters, int bands, float peak) {
    std::vector<float> mel = logMel(samples, count, first, frames, filters, bands);
    // The range of 8 below the peak becomes 2 wide: with a peak of 1, values run from −7 to 1 and
    // end up between −0.75 and 1.25.
    for (float& v : mel)
        v = (std::max(v, peak - 8.0f) + 4.0f) / 4.0f;
    return mel;
}

std::vector<float> WhisperMel::compute(const float* samples, size_t count, const std::vector<float>& filters,
                                       int bands, int frames) {
    return window(samples, count, 0, frames, filters, bands, peak(samples, count, filters, bands));
}

} // namespace SesviraKit
