#include "WhisperKernels.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace SesviraKit::WhisperKernels {

namespace {

thread_local bool insidePool = false;

class Pool {
public:
    Pool() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 1; i < cores; ++i)
            threads_.emplace_back([this] { work(); });
    }
    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            t.join();
    }

    size_t size() const { return threads_.size() + 1; }

    void run(size_t count, size_t chunk, const std::function<void(size_t, size_t)>& body) {
        std::lock_guard call(callMutex_);
        {
            std::lock_guard lock(mutex_);
            body_ = &body;
            count_ = count;
            chunk_ = chunk;
            next_.store(0);
            busy_ = threads_.size();
            ++generation_;
        }
        wake_.notify_all();
        drain();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        body_ = nullptr;
    }

private:
    void drain() {
        insidePool = true;
        for (;;) {
            const size_t begin = next_.fetch_add(chunk_);
            if (begin >= count_)
                break;
            (*body_)(begin, std::min(count_, begin + chunk_));
        }
        insidePool = false;
    }

    void work() {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_)
                    return;
                seen = generation_;
            }
            drain();
            std::lock_guard lock(mutex_);
            if (--busy_ == 0)
                done_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex callMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(size_t, size_t)>* body_ = nullptr;
    size_t count_ = 0;
    size_t chunk_ = 1;
    std::atomic<size_t> next_{0};
    size_t busy_ = 0;
    uint64_t generation_ = 0;
    bool stopping_ = false;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

} // namespace

size_t workerCount() {
    return pool().size();
}

void parallelFor(size_t count, const std::function<void(size_t, size_t)>& body, size_t grain) {
    grain = std::max<size_t>(1, grain);
    if (count == 0)
        return;
    if (count <= grain || insidePool) {
        body(0, count);
        return;
    }
    Pool& p = pool();
    const size_t chunk = std::max(grain, (count + p.size() * 4 - 1) / (p.size() * 4));
    p.run(count, chunk, body);
}

void matmulTransposed(const float* a, const float* b, float* c, size_t m, size_t n, size_t k,
                      const float* bias, size_t lda, size_t ldb, size_t ldc, bool accumulate) {
    lda = lda ? lda : k;
    ldb = ldb ? ldb : k;
    ldc = ldc ? ldc : n;
    float beta = accumulate ? 1.0f : 0.0f;
    if (bias) {
        for (size_t i = 0; i < m; ++i) {
            float* row = c + i * ldc;
            if (accumulate)
                add(row, bias, n);
            else
                std::memcpy(row, bias, n * sizeof(float));
        }
        beta = 1.0f;
    }
    if (m == 1) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, int(n), int(k), 1.0f, b, int(ldb), a, 1, beta, c, 1);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(n), int(k), 1.0f, a, int(lda), b,
                int(ldb), beta, c, int(ldc));
}

void matmul(const float* a, const float* b, float* c, size_t m, size_t n, size_t k, size_t lda, size_t ldb,
            size_t ldc) {
    lda = lda ? lda : k;
    ldb = ldb ? ldb : n;
    ldc = ldc ? ldc : n;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(n), int(k), 1.0f, a, int(lda), b,
                int(ldb), 0.0f, c, int(ldc));
}

void layerNorm(const float* x, float* out, size_t rows, size_t cols, const float* gain, const float* shift) {
    parallelFor(
        rows,
        [&](size_t begin, size_t end) {
            for (size_t r = begin; r < end; ++r) {
                const float* in = x + r * cols;
                float* o = out + r * cols;
                double sum = 0;
                for (size_t j = 0; j < cols; ++j)
                    sum += in[j];
                const float mean = float(sum / double(cols));
                double var = 0;
                for (size_t j = 0; j < cols; ++j) {
                    const double d = in[j] - mean;
                    var += d * d;
                }
                const float inv = float(1.0 / std::sqrt(var / double(cols) + 1e-5));
                for (size_t j = 0; j < cols; ++j)
                    o[j] = (in[j] - mean) * inv * gain[j] + shift[j];
            }
        },
        16);
}

void gelu(float* x, size_t count) {
    parallelFor(
        count,
        [&](size_t begin, size_t end) {
            constexpr float invSqrt2 = 0.70710678118654752f;
            for (size_t i = begin; i < end; ++i)
                x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * invSqrt2));
        },
        16384);
}

void softmaxRows(float* x, size_t rows, size_t cols, size_t ld, long causalOffset) {
    ld = ld ? ld : cols;
    parallelFor(
        rows,
        [&](size_t begin, size_t end) {
            for (size_t r = begin; r < end; ++r) {
                float* row = x + r * ld;
                size_t keep = cols;
                if (causalOffset >= 0)
                    keep = std::min(cols, size_t(long(r) + causalOffset + 1));
                float maxValue = -std::numeric_limits<float>::infinity();
                for (size_t j = 0; j < keep; ++j)
                    maxValue = std::max(maxValue, row[j]);
                float sum = 0;
                for (size_t j = 0; j < keep; ++j) {
                    row[j] = std::exp(row[j] - maxValue);
                    sum += row[j];
                }
                const float inv = 1.0f / sum;
                for (size_t j = 0; j < keep; ++j)
                    row[j] *= inv;
                for (size_t j = keep; j < cols; ++j)
                    row[j] = 0;
            }
        },
        8);
}

void add(float* x, const float* y, size_t count) {
    for (size_t i = 0; i < count; ++i)
        x[i] += y[i];
}

float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise the mantissa.
            exponent = 127 - 15 + 1;
            while ((mantissa & 0x400) == 0) {
                mantissa <<= 1;
                --exponent;
            }
            mantissa &= 0x3ff;
            bits = sign | (exponent << 23) | (mantissa << 13);
        }
    } else if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void halfToFloat(const uint16_t* in, float* out, size_t count) {
    parallelFor(
        count,
        [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                out[i] = halfToFloat(in[i]);
        },
        65536);
}

void conv1dK3(const float* input, size_t inFrames, size_t inChannels, const float* weight, const float* bias,
              size_t outChannels, size_t stride, float* output) {
    const size_t outFrames = (inFrames + 2 - 3) / stride + 1;
    const size_t width = 3 * inChannels;
    // im2col with the taps laid out like the weight: column block k holds frame t*stride + k - 1.
    std::vector<float> columns(outFrames * width);
    parallelFor(
        outFrames,
        [&](size_t begin, size_t end) {
            for (size_t t = begin; t < end; ++t) {
                float* col = columns.data() + t * width;
                for (size_t k = 0; k < 3; ++k) {
                    const long source = long(t * stride + k) - 1;
                    if (source < 0 || source >= long(inFrames))
                        std::memset(col + k * inChannels, 0, inChannels * sizeof(float));
                    else
                        std::memcpy(col + k * inChannels, input + size_t(source) * inChannels,
                                    inChannels * sizeof(float));
                }
            }
        },
        32);
    matmulTransposed(columns.data(), weight, output, outFrames, outChannels, width, bias);
}

} // namespace SesviraKit::WhisperKernels
