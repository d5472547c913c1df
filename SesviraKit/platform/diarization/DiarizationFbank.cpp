#include "SesviraKit/platform/diarization/DiarizationFbank.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>

namespace SesviraKit::Diarization {

namespace {

double mel(double hz) {
    return 1127.0 * std::log(1.0 + hz / 700.0);
}

// In-place radix-2 FFT of fftSize points.
void fft(std::vector<std::complex<double>>& x) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(x[i], x[j]);
        }
    }
    for (size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * M_PI / double(length);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += length) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> u = x[i + k];
                const std::complex<double> v = x[i + k + length / 2] * w;
                x[i + k] = u + v;
                x[i + k + length / 2] = u - v;
                w *= step;
            }
        }
    }
}

} // namespace

size_t Fbank::frameCount(size_t samples) {
    return samples < size_t(frameLength) ? 0 : 1 + (samples - frameLength) / frameShift;
}

const std::vector<float>& Fbank::melFilters() {
    static const std::vector<float> filters = [] {
        constexpr int bins = fftSize / 2;
        std::vector<float> w(size_t(bands) * bins, 0.0f);
        const double low = mel(20.0);
        const double delta = (mel(8000.0) - low) / (bands + 1);
        for (int b = 0; b < bands; ++b) {
            const double left = low + b * delta;
            const double centre = left + delta;
            const double right = centre + delta;
            for (int i = 0; i < bins; ++i) {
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
        window[size_t(i)] = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / (frameLength - 1));
    }
    const std::vector<float>& filters = melFilters();
    std::vector<double> frame(frameLength);
    std::vector<std::complex<double>> spectrum(fftSize);
    std::vector<double> power(bins);
    for (size_t f = 0; f < frames; ++f) {
        const float* x = samples + f * frameShift;
        double mean = 0;
        for (int i = 0; i < frameLength; ++i) {
            mean += x[i];
        }
        mean /= frameLength;
        for (int i = 0; i < frameLength; ++i) {
            frame[size_t(i)] = x[i] - mean;
        }
        for (int i = frameLength - 1; i > 0; --i) {
            frame[size_t(i)] -= 0.97 * frame[size_t(i - 1)];
        }
        frame[0] -= 0.97 * frame[0];
        std::fill(spectrum.begin(), spectrum.end(), std::complex<double>());
        for (int i = 0; i < frameLength; ++i) {
            spectrum[size_t(i)] = frame[size_t(i)] * window[size_t(i)];
        }
        fft(spectrum);
        for (int i = 0; i < bins; ++i) {
            power[size_t(i)] = std::norm(spectrum[size_t(i)]);
        }
        for (int b = 0; b < bands; ++b) {
            double energy = 0;
            const float* w = filters.data() + size_t(b) * bins;
            for (int i = 0; i < bins; ++i) {
                energy += w[i] * power[size_t(i)];
            }
            out[f * bands + size_t(b)] = float(std::log(std::max(energy, double(FLT_EPSILON))));
        }
    }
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
