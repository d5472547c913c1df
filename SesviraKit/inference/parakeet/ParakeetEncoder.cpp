#include "SesviraKit/inference/parakeet/ParakeetEncoder.h"

#include "SesviraKit/inference/neural/Intrinsics.h"
#include "SesviraKit/inference/neural/Kernels.h"
#include "SesviraKit/inference/neural/ThreadPool.h"
#include "SesviraKit/inference/parakeet/ParakeetWeights.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace SesviraKit {

using Neural::matmulTransposed;
using Neural::parallelFor;
using Parakeet::applyLinear;
using Parakeet::sigmoid;
using Parakeet::silu;

namespace {

using Linear = ParakeetWeights::Linear;

#if defined(__x86_64__)
__attribute__((target("avx2"))) void mulAddAvx2(float* o, const float* w, const float* s, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(o + i, _mm256_add_ps(_mm256_loadu_ps(o + i),
                                              _mm256_mul_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(s + i))));
    for (; i < n; ++i)
        o[i] += w[i] * s[i];
}

__attribute__((target("avx2"))) void scaleAddAvx2(float* o, const float* w, float s, size_t n) {
    const __m256 f = _mm256_set1_ps(s);
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(o + i,
                         _mm256_add_ps(_mm256_loadu_ps(o + i), _mm256_mul_ps(_mm256_loadu_ps(w + i), f)));
    for (; i < n; ++i)
        o[i] += w[i] * s;
}

#endif

// o[i] += w[i] · s[i]: the same products and sums as the plain loop, eight at a time where the
// processor can.
void mulAdd(float* __restrict o, const float* __restrict w, const float* __restrict s, size_t n) {
#if defined(__x86_64__)
    if (Neural::processor().avx2)
        return mulAddAvx2(o, w, s, n);
#endif
    for (size_t i = 0; i < n; ++i)
        o[i] += w[i] * s[i];
}

// o[i] += w[i] · s.
void scaleAdd(float* __restrict o, const float* __restrict w, float s, size_t n) {
#if defined(__x86_64__)
    if (Neural::processor().avx2)
        return scaleAddAvx2(o, w, s, n);
#endif
    for (size_t i = 0; i < n; ++i)
        o[i] += w[i] * s;
}

// Stride-2, kernel-3, padding-1 2-D convolution over [time × freq × channels] (channels last),
// from one input channel to all or depthwise.
class Conv2dStride2 {
public:
    Conv2dStride2(const Linear& l, size_t channels, bool depthwise)
        : taps_(9 * channels)
        , bias_(l.bias.data)
        , channels_(channels)
        , depthwise_(depthwise) {
        // Taps outermost, so that the loops over the channels run over contiguous weights.
        for (size_t c = 0; c < channels; ++c)
            for (size_t tap = 0; tap < 9; ++tap)
                taps_[tap * channels + c] = l.weight.data[c * 9 + tap];
    }

    // Output rows [begin, end) into out, from input rows [first, …) of an input t0 rows long.
    void rows(const float* in, size_t first, size_t t0, size_t f0, float* out, size_t begin, size_t end,
              size_t f1, bool relu) const {
        const size_t channels = channels_;
        for (size_t t = begin; t < end; ++t)
            for (size_t f = 0; f < f1; ++f) {
                float* o = out + ((t - begin) * f1 + f) * channels;
                for (size_t c = 0; c < channels; ++c)
                    o[c] = bias_[c];
                for (int kt = 0; kt < 3; ++kt) {
                    const long st = long(2 * t) + kt - 1;
                    if (st < 0 || st >= long(t0))
                        continue;
                    for (int kf = 0; kf < 3; ++kf) {
                        const long sf = long(2 * f) + kf - 1;
                        if (sf < 0 || sf >= long(f0))
                            continue;
                        const float* w = taps_.data() + size_t(kt * 3 + kf) * channels;
                        const size_t at = (size_t(st) - first) * f0 + size_t(sf);
                        if (depthwise_)
                            mulAdd(o, w, in + at * channels, channels);
                        else
                            scaleAdd(o, w, in[at], channels);
                    }
                }
                if (relu)
                    for (size_t c = 0; c < channels; ++c)
                        o[c] = std::max(0.0f, o[c]);
            }
    }

private:
    std::vector<float> taps_;
    const float* bias_;
    size_t channels_;
    bool depthwise_;
};

// The linear's reduced matrix, where its products run in reduced precision: those paths take the
// activations and residual sums in the products' tiles and the vectorised activations; the
// float32 path keeps its passes.
const Neural::ReducedWeights* reducedOf(const Linear& l) {
    return l.packed.reduced.empty() ? nullptr : &l.packed.reduced;
}

const float* biasOf(const Linear& l) {
    return l.bias ? l.bias.data : nullptr;
}

void reluRows(float* x, size_t count) {
    for (size_t i = 0; i < count; ++i)
        x[i] = std::max(0.0f, x[i]);
}

// x[i] += s · y[i] over the pool (s = 1 adds exactly).
void addScaled(float* x, const float* y, float s, size_t count) {
    parallelFor(
        count,
        [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                x[i] += s * y[i];
        },
        16384);
}

// Adds the seconds since the last lap to a stage, when the caller asked for them.
class StageClock {
public:
    explicit StageClock(ParakeetStageTimes* times)
        : times_(times)
        , last_(std::chrono::steady_clock::now()) {}
    void lap(double ParakeetStageTimes::*stage) {
        if (!times_)
            return;
        const auto now = std::chrono::steady_clock::now();
        times_->*stage += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    ParakeetStageTimes* times_;
    std::chrono::steady_clock::time_point last_;
};

// h [rows × width] += scale · (x · lᵀ + bias): in the reduced products' tiles, else through tmp and
// a pass of its own.
void addLinear(const Linear& l, const float* x, float* h, float* tmp, size_t rows, float scale) {
    if (const Neural::ReducedWeights* reduced = reducedOf(l))
        return Neural::matmulReducedThen(x, *reduced, h, rows, biasOf(l), Neural::TileActivation::None,
                                         scale);
    applyLinear(l, x, tmp, rows);
    addScaled(h, tmp, scale, rows * size_t(l.weight.shape[0]));
}

// Output rows of the subsampling handled at once by one task: its intermediate maps stay small.
constexpr size_t subsamplingBand = 4;

// Query rows per attention task: its scores (rows × 2T) stay within a core's cache.
constexpr size_t attentionBlock = 64;

// The 8× subsampling of features [melFrames × bands]: three stride-2 convolutions into the frames
// flattened channel-major, [frames × channels · bands / 8].
std::vector<float> subsample(const ParakeetConfig& c, const ParakeetWeights& w,
                             const std::vector<float>& features, size_t melFrames, size_t& frames) {
    const size_t ch = size_t(c.subsamplingChannels);
    const size_t t = melFrames, f = size_t(c.melBands);
    const auto halve = [](size_t x) { return (x - 1) / 2 + 1; };
    // Band by band over time, each task running the convolutions for a few output rows from the
    // rows they need, so that the large maps of the first stages never exist whole.
    const size_t t1 = halve(t), f1 = halve(f), t2 = halve(t1), f2 = halve(f1), t3 = halve(t2), f3 = halve(f2);
    const Conv2dStride2 conv0(w.conv[0], ch, false), depthwise1(w.conv[1], ch, true),
        depthwise2(w.conv[3], ch, true);
    std::unique_ptr<float[]> x1(new float[t2 * f2 * ch]);
    std::vector<float> flat(t3 * ch * f3);
    const Neural::SingleThreadedBlas singleThreaded;
    parallelFor(t2, [&](size_t begin, size_t end) {
        static thread_local std::vector<float> first, second;
        for (size_t s0 = begin; s0 < end; s0 += subsamplingBand) {
            const size_t s1 = std::min(end, s0 + subsamplingBand);
            const size_t r0 = s0 == 0 ? 0 : 2 * s0 - 1, r1 = std::min(t1, 2 * s1);
            first.resize((r1 - r0) * f1 * ch);
            conv0.rows(features.data(), 0, t, f, first.data(), r0, r1, f1, true);
            second.resize((s1 - s0) * f2 * ch);
            depthwise1.rows(first.data(), r0, t1, f1, second.data(), s0, s1, f2, false);
            float* out = x1.get() + s0 * f2 * ch;
            applyLinear(w.conv[2], second.data(), out, (s1 - s0) * f2);
            reluRows(out, (s1 - s0) * f2 * ch);
        }
    });
    parallelFor(t3, [&](size_t begin, size_t end) {
        static thread_local std::vector<float> first, second;
        for (size_t s0 = begin; s0 < end; s0 += subsamplingBand) {
            const size_t s1 = std::min(end, s0 + subsamplingBand);
            first.resize((s1 - s0) * f3 * ch);
            depthwise2.rows(x1.get(), 0, t2, f2, first.data(), s0, s1, f3, false);
            second.resize((s1 - s0) * f3 * ch);
            applyLinear(w.conv[4], first.data(), second.data(), (s1 - s0) * f3);
            reluRows(second.data(), second.size());
            // Flattened channel-major per frame, as the projection expects.
            for (size_t i = s0; i < s1; ++i)
                for (size_t fi = 0; fi < f3; ++fi)
                    for (size_t ci = 0; ci < ch; ++ci)
                        flat[i * ch * f3 + ci * f3 + fi] = second[((i - s0) * f3 + fi) * ch + ci];
        }
    });
    frames = t3;
    return flat;
}

// Relative positions T-1 … -(T-1) [2T-1 × d].
std::vector<float> relativePositions(size_t T, size_t d) {
    const size_t P = 2 * T - 1;
    std::vector<float> pe(P * d);
    std::vector<double> rates(d / 2);
    for (size_t k = 0; k < d / 2; ++k)
        rates[k] = std::exp(-double(2 * k) * std::log(10000.0) / double(d));
    parallelFor(
        P,
        [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                const double pos = double(T) - 1.0 - double(i);
                for (size_t k = 0; k < d / 2; ++k) {
                    pe[i * d + 2 * k] = float(std::sin(pos * rates[k]));
                    pe[i * d + 2 * k + 1] = float(std::cos(pos * rates[k]));
                }
            }
        },
        16);
    return pe;
}

// The blocks of the encoder's layers over h [T × d], with the buffers they share from one layer to
// the next; each block's time goes to its stage.
class LayerBlocks {
public:
    // attention: the plan's precision of the attention beside reduced products.
    LayerBlocks(const ParakeetConfig& c, std::vector<float>& h, size_t T, const std::vector<float>& pe,
                StageClock& clock, Neural::Precision attention)
        : attention_(attention)
        , h_(h)
        , pe_(pe)
        , clock_(clock)
        , T_(T)
        , P_(2 * T - 1)
        , d_(size_t(c.modelWidth))
        , heads_(size_t(c.heads))
        , dk_(d_ / heads_)
        , kernel_(size_t(c.convolutionKernel))
        , n_(T * d_)
        , q_(T * d_)
        , k_(T * d_)
        , v_(T * d_)
        , p_(P_ * d_)
        , att_(T * d_)
        , tmp_(T * d_)
        , keyPanels_(heads_)
        , positionPanels_(heads_)
        , keyRows_(heads_)
        , positionRows_(heads_)
        , valueColumns_(heads_)
        , glu_(T * d_)
        , conv_(T * d_)
        , dwTaps_(kernel_ * d_)
        , bnRoot_(d_)
        , invScale_(1.0f / std::sqrt(float(dk_))) {}

    void layer(const ParakeetWeights::Layer& L) {
        feedForward(L.ff1a, L.ff1b, L.ff1Norm);
        selfAttention(L);
        convolution(L);
        feedForward(L.ff2a, L.ff2b, L.ff2Norm);
        Neural::layerNorm(h_.data(), h_.data(), T_, d_, L.outNorm[0].data, L.outNorm[1].data);
        clock_.lap(&S::norms);
    }

private:
    using S = ParakeetStageTimes;

    // Half a feed-forward block: h += ½ · b(silu(a(norm(h)))).
    void feedForward(const Linear& a, const Linear& b, const Parakeet::Param* norm) {
        Neural::layerNorm(h_.data(), n_.data(), T_, d_, norm[0].data, norm[1].data);
        clock_.lap(&S::norms);
        const size_t hidden = size_t(a.weight.shape[0]);
        wide_.resize(T_ * hidden);
        if (const Neural::ReducedWeights* reduced = reducedOf(a)) {
            Neural::matmulReducedThen(n_.data(), *reduced, wide_.data(), T_, biasOf(a),
                                      Neural::TileActivation::Silu);
        } else {
            applyLinear(a, n_.data(), wide_.data(), T_);
            parallelFor(
                wide_.size(),
                [&](size_t begin, size_t end) {
                    for (size_t i = begin; i < end; ++i)
                        wide_[i] = silu(wide_[i]);
                },
                4096);
        }
        addLinear(b, wide_.data(), h_.data(), tmp_.data(), T_, 0.5f);
        clock_.lap(&S::feedForward);
    }

    void selfAttention(const ParakeetWeights::Layer& L) {
        Neural::layerNorm(h_.data(), n_.data(), T_, d_, L.attNorm[0].data, L.attNorm[1].data);
        clock_.lap(&S::norms);
        project(L);
        clock_.lap(&S::projections);
        const bool halfAttention = reducedOf(L.q) && attention_ == Neural::Precision::BFloat16;
        packHeads(halfAttention);
        attend(L, halfAttention);
        clock_.lap(&S::attention);
        addLinear(L.out, att_.data(), h_.data(), tmp_.data(), T_, 1.0f);
        clock_.lap(&S::projections);
    }

    // Queries, keys and values of the normalised rows, and the positions' projection.
    void project(const ParakeetWeights::Layer& L) {
        if (reducedOf(L.q) && reducedOf(L.k) && reducedOf(L.v)) {
            // The normalised rows quantised once for all three.
            const Neural::ReducedProduct products[] = {{reducedOf(L.q), q_.data(), biasOf(L.q)},
                                                       {reducedOf(L.k), k_.data(), biasOf(L.k)},
                                                       {reducedOf(L.v), v_.data(), biasOf(L.v)}};
            Neural::matmulReducedTogether(n_.data(), T_, products, 3);
        } else {
            applyLinear(L.q, n_.data(), q_.data(), T_);
            applyLinear(L.k, n_.data(), k_.data(), T_);
            applyLinear(L.v, n_.data(), v_.data(), T_);
        }
        applyLinear(L.pos, pe_.data(), p_.data(), P_);
    }

    // Each head's keys and positions (and for bfloat16 its values, transposed) packed once for all
    // its blocks of query rows. The reduced paths' attention products run in bfloat16 where the
    // processor has it: int8 would quantise the scores' inputs, whose errors the softmax's
    // exponential widens.
    void packHeads(bool halfAttention) {
        constexpr Neural::Precision bf16 = Neural::Precision::BFloat16;
        const size_t T = T_, P = P_, d = d_, dk = dk_;
        if (halfAttention)
            parallelFor(3 * heads_, [&](size_t begin, size_t end) {
                static thread_local std::vector<float> transposed;
                for (size_t task = begin; task < end; ++task) {
                    const size_t hh = task / 3;
                    if (task % 3 == 0) {
                        keyRows_[hh] =
                            Neural::ReducedWeights::fromFloats(k_.data() + hh * dk, T, dk, bf16, d);
                    } else if (task % 3 == 1) {
                        positionRows_[hh] =
                            Neural::ReducedWeights::fromFloats(p_.data() + hh * dk, P, dk, bf16, d);
                    } else {
                        transposed.resize(dk * T);
                        for (size_t i = 0; i < T; ++i)
                            for (size_t j = 0; j < dk; ++j)
                                transposed[j * T + i] = v_[i * d + hh * dk + j];
                        valueColumns_[hh] =
                            Neural::ReducedWeights::fromFloats(transposed.data(), dk, T, bf16);
                    }
                }
            });
        else
            parallelFor(2 * heads_, [&](size_t begin, size_t end) {
                for (size_t task = begin; task < end; ++task) {
                    const size_t hh = task / 2;
                    if (task % 2 == 0)
                        keyPanels_[hh] = Neural::PackedWeights::fromFloats(k_.data() + hh * dk, T, dk, d);
                    else
                        positionPanels_[hh] =
                            Neural::PackedWeights::fromFloats(p_.data() + hh * dk, P, dk, d);
                }
            });
    }

    // One task per head and block of query rows, each with single-threaded products whose scores
    // stay in cache; of the position scores only the band the block uses is formed (from the panel
    // it starts in).
    void attend(const ParakeetWeights::Layer& L, bool halfAttention) {
        const Neural::SingleThreadedBlas singleThreaded;
        const size_t T = T_, d = d_, dk = dk_;
        const size_t blocks = (T + attentionBlock - 1) / attentionBlock;
        parallelFor(heads_ * blocks, [&](size_t begin, size_t end) {
            static thread_local std::vector<float> qu, qv, ac, bd;
            for (size_t task = begin; task < end; ++task) {
                const size_t hh = task / blocks, i0 = (task % blocks) * attentionBlock;
                const size_t rows = std::min(attentionBlock, T - i0), width = T + rows - 1;
                qu.resize(rows * dk);
                qv.resize(rows * dk);
                ac.resize(rows * T);
                // Query i against key j sits at relative index T-1-i+j; the block's rows
                // reach relative indices T-i0-rows … 2T-2-i0.
                const size_t first = T - i0 - rows;
                // A block of a few rows (a window's last) keeps matmulTransposed's sums.
                const bool panels = halfAttention || rows > Neural::fewRows;
                const size_t panel = Neural::PackedWeights::panelWidth;
                const size_t start = panels ? first / panel * panel : first, span = first + width - start;
                bd.resize(rows * span);
                for (size_t r = 0; r < rows; ++r)
                    for (size_t j = 0; j < dk; ++j) {
                        const float x = q_[(i0 + r) * d + hh * dk + j];
                        qu[r * dk + j] = x + L.biasU.data[hh * dk + j];
                        qv[r * dk + j] = x + L.biasV.data[hh * dk + j];
                    }
                if (halfAttention) {
                    Neural::matmulReduced(qu.data(), keyRows_[hh], ac.data(), rows);
                    Neural::matmulReduced(qv.data(), positionRows_[hh], bd.data(), rows, nullptr, dk, span,
                                          false, start, span);
                } else if (panels) {
                    Neural::matmulPacked(qu.data(), keyPanels_[hh], ac.data(), rows, nullptr, dk, T);
                    Neural::matmulPacked(qv.data(), positionPanels_[hh], bd.data(), rows, nullptr, dk, span,
                                         false, start, span);
                } else {
                    matmulTransposed(qu.data(), k_.data() + hh * dk, ac.data(), rows, T, dk, nullptr, dk, d,
                                     T);
                    matmulTransposed(qv.data(), p_.data() + first * d + hh * dk, bd.data(), rows, width, dk,
                                     nullptr, dk, d, width);
                }
                for (size_t r = 0; r < rows; ++r) {
                    float* row = ac.data() + r * T;
                    const float* shifted = bd.data() + r * span + (first - start) + (rows - 1 - r);
                    for (size_t j = 0; j < T; ++j)
                        row[j] = (row[j] + shifted[j]) * invScale_;
                    Neural::softmaxRows(row, 1, T);
                }
                if (halfAttention)
                    Neural::matmulReduced(ac.data(), valueColumns_[hh], att_.data() + i0 * d + hh * dk, rows,
                                          nullptr, T, d);
                else
                    Neural::matmul(ac.data(), v_.data() + hh * dk, att_.data() + i0 * d + hh * dk, rows, dk,
                                   T, T, d, d);
            }
        });
    }

    // The convolution module: pointwise product, gate, depthwise convolution with batch norm and
    // silu, pointwise product onto h.
    void convolution(const ParakeetWeights::Layer& L) {
        const size_t T = T_, d = d_;
        Neural::layerNorm(h_.data(), n_.data(), T, d, L.convNorm[0].data, L.convNorm[1].data);
        clock_.lap(&S::norms);
        wide_.resize(T * 2 * d);
        applyLinear(L.pw1, n_.data(), wide_.data(), T);
        const bool reducedConvolution = reducedOf(L.pw1) != nullptr;
        parallelFor(
            T,
            [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    const float* row = wide_.data() + i * 2 * d;
                    if (reducedConvolution) {
                        Neural::gate(row, row + d, glu_.data() + i * d, d);
                        continue;
                    }
                    for (size_t j = 0; j < d; ++j)
                        glu_[i * d + j] = row[j] * sigmoid(row[d + j]);
                }
            },
            16);
        depthwise(L, reducedConvolution);
        addLinear(L.pw2, conv_.data(), h_.data(), tmp_.data(), T, 1.0f);
        clock_.lap(&S::convolution);
    }

    // conv = silu(batchNorm(depthwise(glu))).
    void depthwise(const ParakeetWeights::Layer& L, bool reducedConvolution) {
        const size_t T = T_, d = d_, kernel = kernel_, half = kernel / 2;
        // Taps outermost, so that the loops run over contiguous channels.
        for (size_t j = 0; j < d; ++j) {
            for (size_t tap = 0; tap < kernel; ++tap)
                dwTaps_[tap * d + j] = L.dw.weight.data[j * kernel + tap];
            bnRoot_[j] = std::sqrt(L.bnVar.data[j] + 1e-5f);
        }
        parallelFor(
            T,
            [&](size_t begin, size_t end) {
                static thread_local std::vector<float> sum;
                sum.resize(d);
                for (size_t i = begin; i < end; ++i) {
                    for (size_t j = 0; j < d; ++j)
                        sum[j] = L.dw.bias ? L.dw.bias.data[j] : 0.0f;
                    for (size_t tap = 0; tap < kernel; ++tap) {
                        const long s = long(i) + long(tap) - long(half);
                        if (s < 0 || s >= long(T))
                            continue;
                        mulAdd(sum.data(), dwTaps_.data() + tap * d, glu_.data() + size_t(s) * d, d);
                    }
                    float* out = conv_.data() + i * d;
                    for (size_t j = 0; j < d; ++j) {
                        const float normed =
                            (sum[j] - L.bnMean.data[j]) / bnRoot_[j] * L.bnWeight.data[j] + L.bnBias.data[j];
                        out[j] = reducedConvolution ? normed : silu(normed);
                    }
                    if (reducedConvolution)
                        Neural::silu(out, d);
                }
            },
            16);
    }

    const Neural::Precision attention_;
    std::vector<float>& h_;
    const std::vector<float>& pe_;
    StageClock& clock_;
    const size_t T_, P_, d_, heads_, dk_, kernel_;
    std::vector<float> n_, q_, k_, v_, p_, att_, tmp_;
    std::vector<float> wide_;
    std::vector<Neural::PackedWeights> keyPanels_, positionPanels_;
    std::vector<Neural::ReducedWeights> keyRows_, positionRows_, valueColumns_;
    std::vector<float> glu_, conv_, dwTaps_, bnRoot_;
    const float invScale_;
};

} // namespace

std::vector<float> ParakeetEncoder::encode(const std::vector<float>& features, size_t melFrames,
                                           size_t* framesOut, ParakeetStageTimes* stages) const {
    StageClock clock(stages);
    const size_t d = size_t(config_.modelWidth);
    size_t T = 0;
    const std::vector<float> flat = subsample(config_, weights_, features, melFrames, T);
    std::vector<float> h(T * d);
    applyLinear(weights_.preOut, flat.data(), h.data(), T);
    if (config_.xscaling) {
        const float scale = std::sqrt(float(d));
        for (float& v : h)
            v *= scale;
    }
    const std::vector<float> pe = relativePositions(T, d);
    clock.lap(&ParakeetStageTimes::subsampling);

    LayerBlocks blocks(config_, h, T, pe, clock, weights_.plan.attention);
    for (const ParakeetWeights::Layer& L : weights_.layers)
        blocks.layer(L);
    if (framesOut)
        *framesOut = T;
    return h;
}

} // namespace SesviraKit
