/*
 * Turns raw samples into a matrix of log band energies, one row of 80 values per 10 ms step.
 * `compute` sizes the result with `frameCount`, then takes each frame through mean removal,
 * pre-emphasis, window, FFT, power and the filters of `melFilters`. A second pass over the
 * finished rows subtracts each band's mean, so a value depends on the whole input and not just on
 * its own frame. Filters, their spans and the FFT table are built on first use and shared,
 * unchanged, by later calls.
 */
#include "SesviraKit/inference/diarization/DiarizationFbank.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <utility>
#include <vector>

namespace SesviraKit::Diarization {

namespace {

// Close to linear at low frequencies and logarithmic above: 0 Hz gives 0 and 1000 Hz gives about
// 1000.
double mel(double hz) {
    return 1127.0 * std::log(1.0 + hz / 700.0);
}

// The twiddles of every stage of an FFT of n points, stage after stage (lengths 2, 4, …, n), made
// by the same running product the butterflies once made themselves, so the values are the same.
std::vector<std::complex<double>> twiddles(size_t n) {
    // The stages hold 1, 2, 4, … n/2 factors, n - 1 in all (511 for 512 points), so the stage of a
    // given length starts at index length / 2 - 1.
    std::vector<std::complex<double>> t;
    for (size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * M_PI / double(length);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        std::complex<double> w(1.0, 0.0);
        for (size_t k = 0; k < length / 2; ++k) {
            t.push_back(w);
            w *= step;
        }
    }
    return t;
}

// In-place radix-2 FFT of `n` points, real and imaginary parts apart, with the twiddles of
// `twiddles(n)`; the products written out as the library's complex product makes them.
void fft(double* re, double* im, size_t n, const std::vector<std::complex<double>>& table) {
    // Bit-reversal reordering, which needs n to be a power of two: j counts upwards with its bits
    // mirrored, the carry running from the top bit down. For n = 8, i = 1, 2, 3 gives j = 4, 2, 6.
    // Swapping only when i < j keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    const std::complex<double>* stage = table.data();
    for (size_t length = 2; length <= n; length <<= 1) {
        const size_t half = length / 2;
        for (size_t i = 0; i < n; i += length) {
            for (size_t k = 0; k < half; ++k) {
                const double wr = stage[k].real(), wi = stage[k].imag();
                const double ar = re[i + k + half], ai = im[i + k + half];
                const double vr = ar * wr - ai * wi, vi = ar * wi + ai * wr;
                // Both upper values are copied before the writes below, because the lower half
                // still needs them after the upper half is overwritten.
                const double ur = re[i + k], ui = im[i + k];
                re[i + k] = ur + vr;
                im[i + k] = ui + vi;
                re[i + k + half] = ur - vr;
                im[i + k + half] = ui - vi;
            }
        }
        // Moves past the factors just used; this relies on the table having the same stage order
        // as this loop.
        stage += half;
    }
}

} // namespace

size_t Fbank::frameCount(size_t samples) {
    // The comparison must come first, since the unsigned subtraction would wrap for short input.
    // 399 samples give 0 frames, 400 to 559 give 1, and 560 give 2.
    return samples < size_t(frameLength) ? 0 : 1 + (samples - frameLength) / frameShift;
}

const std::vector<float>& Fbank::melFilters() {
    static const std::vector<float> filters = [] {
        constexpr int bins = fftSize / 2;
        std::vector<float> w(size_t(bands) * bins, 0.0f);
        const double low = mel(20.0);
        // Dividing by bands + 1 puts the last triangle's right edge at 8000 Hz. Neighbours overlap
        // by half: one band's centre is the next band's left edge.
        const double delta = (mel(8000.0) - low) / (bands + 1);
        for (int b = 0; b < bands; ++b) {
            const double left = low + b * delta;
            const double centre = left + delta;
            const double right = centre + delta;
            for (int i = 0; i < bins; ++i) {
                // Bins lie 31.25 Hz apart (16000 / 512). The slopes are straight in mel, not in
                // Hz, and bin 0 gets no weight because it lies below the 20 Hz edge.
                const double m = mel(double(i) * sampleRate / fftSize);
                if (m > left && m < right) {
                    w[size_t(b) * bins + size_t(i)] =
                        float(m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre));
                }
            }
        }
        return w;
    }();
    return filters;
}

std::vector<float> Fbank::compute(const float* samples, size_t count) {
    constexpr int bins = fftSize / 2;
    const size_t frames = frameCount(count);
    std::vector<float> out(frames * bands);
    std::vector<double> window(frameLength);
    for (int i = 0; i < frameLength; ++i) {
        // Dividing by frameLength - 1 makes the window symmetric, with 0.08 at both ends.
        window[size_t(i)] = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / (frameLength - 1));
    }
    const std::vector<float>& filters = melFilters();
    // Each triangle covers a few bins; the sums skip the zeros around it, which add nothing.
    static const std::vector<std::pair<int, int>> spans = [&filters] {
        std::vector<std::pair<int, int>> s(size_t(bands), {0, 0});
        for (int b = 0; b < bands; ++b) {
            const float* w = filters.data() + size_t(b) * bins;
            int first = 0, last = bins;
            // Trims to the half-open range [first, last) of nonzero weights; a row of zeros would
            // end as an empty range at `bins`.
            while (first < bins && w[first] == 0.0f)
                ++first;
            while (last > first && w[last - 1] == 0.0f)
                --last;
            s[size_t(b)] = {first, last};
        }
        return s;
    }();
    std::vector<double> frame(frameLength);
    std::vector<double> re(fftSize), im(fftSize);
    static const std::vector<std::complex<double>> table = twiddles(fftSize);
    std::vector<double> power(bins);
    // The network learnt 16-bit samples: the log's floor sits at FLT_EPSILON of their energies,
    // where digital silence lands, so the scale shows wherever a window holds exact zeros.
    constexpr double scale = 32768.0;
    for (size_t f = 0; f < frames; ++f) {
        const float* x = samples + f * frameShift;
        double mean = 0;
        for (int i = 0; i < frameLength; ++i) {
            mean += scale * x[i];
        }
        mean /= frameLength;
        for (int i = 0; i < frameLength; ++i) {
            frame[size_t(i)] = scale * x[i] - mean;
        }
        // Runs backwards so that each sample subtracts its predecessor's original value; going
        // forwards would feed already filtered values into the next step.
        for (int i = frameLength - 1; i > 0; --i) {
            frame[size_t(i)] -= 0.97 * frame[size_t(i - 1)];
        }
        // The first sample has no predecessor and stands in for it, which leaves 0.03 of its
        // value. This has to follow the loop, which still reads the unfiltered first sample.
        frame[0] -= 0.97 * frame[0];
        // The FFT works in place, so the previous frame's spectrum is still here. Clearing it also
        // supplies the zero padding for positions 400 to 511.
        std::fill(re.begin(), re.end(), 0.0);
        std::fill(im.begin(), im.end(), 0.0);
        for (int i = 0; i < frameLength; ++i) {
            re[size_t(i)] = frame[size_t(i)] * window[size_t(i)];
        }
        fft(re.data(), im.data(), fftSize, table);
        for (int i = 0; i < bins; ++i) {
            power[size_t(i)] = re[size_t(i)] * re[size_t(i)] + im[size_t(i)] * im[size_t(i)];
        }
        for (int b = 0; b < bands; ++b) {
            double energy = 0;
            const float* w = filters.data() + size_t(b) * bins;
            for (int i = spans[size_t(b)].first; i < spans[size_t(b)].second; ++i) {
                energy += w[i] * power[size_t(i)];
            }
            // The floor keeps the logarithm finite: a band without energy gives about -15.94
            // instead of minus infinity.
            out[f * bands + size_t(b)] = float(std::log(std::max(energy, double(FLT_EPSILON))));
        }
    }
    // Without frames there is no mean to divide for, and the result stays empty. With a single
    // frame each value is its own mean, so the row becomes zeros.
    for (int b = 0; b < bands && frames > 0; ++b) {
        double mean = 0;
        for (size_t f = 0; f < frames; ++f) {
            mean += out[f * bands + size_t(b)];
        }
        mean /= double(frames);
        for (size_t f = 0; f < frames; ++f) {
            out[f * bands + size_t(b)] -= float(mean);
        }
    }
    return out;
}

} // namespace SesviraKit::Diarization
