/*
 * Computes log-mel features from raw samples in two phases. melFilters() and window() build fixed
 * tables from the settings; compute() takes both tables back with each signal, so they must come
 * from the same settings. There the samples pass through pre-emphasis, windowed frames, a Fourier
 * transform, band sums, a logarithm and, if set, normalisation per band. Apart from a per-thread
 * table of the transform, no state survives a call.
 */
#include "SesviraKit/inference/parakeet/ParakeetFeatures.h"

#include "SesviraKit/inference/neural/Kernels.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <algorithm>
#include <cmath>

namespace SesviraKit {

using Neural::matmulTransposed;
using Neural::parallelFor;

namespace {

// Linear below 1000 Hz at 200/3 Hz per mel, logarithmic above it, where 27 mels span a factor of
// 6.4. Both branches give 15 at 1000 Hz, so the scale has no jump: 500 Hz is 7.5 and 6400 Hz is
// 42.
double hzToMel(double f) {
    constexpr double sp = 200.0 / 3.0;
    const double logStep = std::log(6.4) / 27.0;
    return f >= 1000.0 ? 15.0 + std::log(f / 1000.0) / logStep : f / sp;
}

double melToHz(double m) {
    constexpr double sp = 200.0 / 3.0;
    const double logStep = std::log(6.4) / 27.0;
    return m >= 15.0 ? 1000.0 * std::exp(logStep * (m - 15.0)) : m * sp;
}

} // namespace

std::vector<float> ParakeetFeatures::melFilters(int bands, int fftSize, int rate, double low, double high) {
    const int bins = fftSize / 2 + 1;
    std::vector<double> points(size_t(bands) + 2);
    const double a = hzToMel(low), b = hzToMel(high);
    for (int i = 0; i < bands + 2; ++i)
        points[size_t(i)] = melToHz(a + (b - a) * i / (bands + 1));
    std::vector<float> filters(size_t(bands) * bins);
    for (int m = 0; m < bands; ++m) {
        const double lower = points[size_t(m)], centre = points[size_t(m) + 1], upper = points[size_t(m) + 2];
        // A triangle of this height has area 1 over its width in Hz, so wide high bands do not
        // outweigh narrow low ones.
        const double norm = 2.0 / (upper - lower);
        for (int k = 0; k < bins; ++k) {
            const double f = double(rate) / 2.0 * k / (bins - 1);
            const double rising = (f - lower) / (centre - lower);
            const double falling = (upper - f) / (upper - centre);
            // The smaller slope is 1 at the centre and negative outside the triangle, where the
            // maximum cuts it to 0.
            filters[size_t(m) * bins + size_t(k)] = float(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

std::vector<float> ParakeetFeatures::window(int fftSize, int windowLength) {
    std::vector<float> window(size_t(fftSize), 0.0f);
    // A window of 400 in a transform of 512 leaves 56 zeros on each side.
    const int left = (fftSize - windowLength) / 2;
    for (int i = 0; i < windowLength; ++i)
        window[size_t(left + i)] =
            windowLength == 1 ? 1.0f : float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / double(windowLength - 1)));
    return window;
}

std::vector<float> ParakeetFeatures::compute(const ParakeetConfig& c, const std::vector<float>& filters,
                                             const std::vector<float>& window, const float* samples,
                                             size_t count) {
    const size_t n = size_t(c.fftSize), bins = n / 2 + 1, bands = size_t(c.melBands);
    // One frame more than whole hops: 16000 samples at a hop of 160 give 101, and an empty signal
    // still gives one.
    const size_t frames = count / size_t(c.hop) + 1;
    std::vector<float> emphasised(count);
    for (size_t i = 0; i < count; ++i)
        emphasised[i] = i == 0 ? samples[0] : samples[i] - c.preemphasis * samples[i - 1];
    // Centred frames, zero outside the signal.
    const long pad = long(n / 2);
    std::vector<float> framed(frames * n, 0.0f);
    parallelFor(
        frames,
        [&](size_t begin, size_t end) {
            for (size_t t = begin; t < end; ++t) {
                // Frame 0 is centred on sample 0, so with n = 512 it starts at -256; the index
                // must be signed.
                const long first = long(t) * c.hop - pad;
                for (size_t i = 0; i < n; ++i) {
                    const long s = first + long(i);
                    if (s >= 0 && s < long(count))
                        framed[t * n + i] = emphasised[size_t(s)] * window[i];
                }
            }
        },
        64);
    // The transform as one product with the cosine and sine rows.
    static thread_local std::vector<float> basis;
    static thread_local size_t basisSize = 0;
    if (basisSize != n) {
        basis.assign(2 * bins * n, 0.0f);
        for (size_t k = 0; k < bins; ++k)
            for (size_t i = 0; i < n; ++i) {
                // Reducing k * i modulo n keeps the angle below a full turn, which preserves
                // precision for large products and leaves the mathematical value unchanged.
                const double angle = 2.0 * M_PI * double((k * i) % n) / double(n);
                basis[k * n + i] = float(std::cos(angle));
                basis[(bins + k) * n + i] = float(-std::sin(angle));
            }
        basisSize = n;
    }
    std::vector<float> spectrum(frames * 2 * bins);
    matmulTransposed(framed.data(), basis.data(), spectrum.data(), frames, 2 * bins, n);
    std::vector<float> power(frames * bins);
    for (size_t t = 0; t < frames; ++t)
        for (size_t k = 0; k < bins; ++k) {
            const float re = spectrum[t * 2 * bins + k], im = spectrum[t * 2 * bins + bins + k];
            power[t * bins + k] = re * re + im * im;
        }
    std::vector<float> out(frames * bands);
    matmulTransposed(power.data(), filters.data(), out.data(), frames, bands, bins);
    for (float& v : out)
        v = std::log(v + c.logGuard);
    if (c.normalizePerBand) {
        for (size_t b = 0; b < bands; ++b) {
            double mean = 0;
            for (size_t t = 0; t < frames; ++t)
                mean += out[t * bands + b];
            mean /= double(frames);
            double var = 0;
            for (size_t t = 0; t < frames; ++t)
                var += (out[t * bands + b] - mean) * (out[t * bands + b] - mean);
            // A single frame has no spread: its deviation is taken as 0 and its normalised values
            // come out 0.
            const double std = frames > 1 ? std::sqrt(var / double(frames - 1)) : 0.0;
            for (size_t t = 0; t < frames; ++t)
                out[t * bands + b] = float((out[t * bands + b] - mean) / (std + 1e-5));
        }
    }
    return out;
}

} // namespace SesviraKit
