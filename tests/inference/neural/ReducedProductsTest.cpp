#include "SesviraKit/inference/neural/ReducedProducts.h"
#include "SesviraKit/inference/neural/Activations.h"
#include "SesviraKit/inference/neural/Attention.h"
#include "SesviraKit/inference/neural/Conversions.h"
#include "SesviraKit/inference/neural/ReducedLayout.h"
#include "support/ReducedPrecision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Neural = SesviraKit::Neural;

namespace {

std::vector<float> randomValues(size_t n, uint32_t seed, float scale = 1.0f, float offset = 0.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(offset, scale);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

float bf16(float x) {
    const std::vector<float> one{x};
    return Neural::ReducedWeights::fromFloats(one.data(), 1, 1, Neural::Precision::BFloat16).dequantized()[0];
}

const char* kernelName(Neural::ReducedKernel k) {
    return k == Neural::ReducedKernel::Wide     ? "512-bit kernel"
           : k == Neural::ReducedKernel::Narrow ? "256-bit kernel"
           : k == Neural::ReducedKernel::Pairs  ? "256-bit pairs kernel"
                                                : "plain kernel";
}

// Runs body() on every kernel of the precision this processor has (the plain one always).
template <typename Body> void onEachReducedKernel(Neural::Precision p, Body body) {
    ReducedPrecision::onEachKernelOf(p, [&](Neural::ReducedKernel k) {
        SCOPED_TRACE(kernelName(k));
        body();
    });
}

struct Shape {
    size_t m, n, k;
};

// The shapes cut every way the kernels are cut: rows short of a tile and of a task's block, columns
// short of a panel and of its 256-bit half, depths short of a step and longer than one pass.
const Shape shapes[] = {{1, 1, 1}, {13, 33, 7}, {200, 70, 300}, {7, 40, 1100}, {25, 300, 64}};

// The bound of the product's error from the precision alone: bfloat16 rounds each value of both to
// 8 bits, int8 each weight to half its row's step and each activation to its row's step (one step
// where rounding the zero point and the value both went up; the row's range in the active kernel's
// levels); the sums in float32 add a little.
double errorBound(Neural::Precision p, const float* a, const float* w, size_t k) {
    double absolute = 0, largestW = 0, low = 0, high = 0, sumA = 0, sumW = 0;
    for (size_t t = 0; t < k; ++t) {
        absolute += std::fabs(double(a[t]) * w[t]);
        largestW = std::max(largestW, std::fabs(double(w[t])));
        low = std::min(low, double(a[t]));
        high = std::max(high, double(a[t]));
        sumA += std::fabs(a[t]);
        sumW += std::fabs(w[t]);
    }
    if (p == Neural::Precision::BFloat16)
        return 2.0 * std::ldexp(1.0, -8) * absolute + 1e-5 * absolute + 1e-6;
    const double levels = Neural::int8ActivationLevels(Neural::activeReducedKernel(p));
    const double stepA = (high - low) / levels, stepW = largestW / 127.0;
    return sumW * stepA + sumA * stepW / 2 + double(k) * stepA * stepW / 2 + 1e-5 * absolute + 1e-6;
}

} // namespace

TEST(ReducedProducts, productsStayWithinTheirPrecisionsBoundOnEveryKernel) {
    for (const Neural::Precision p : {Neural::Precision::BFloat16, Neural::Precision::Int8}) {
        SCOPED_TRACE(Neural::precisionName(p));
        for (const Shape& s : shapes) {
            SCOPED_TRACE(std::to_string(s.m) + " × " + std::to_string(s.n) + " × " + std::to_string(s.k));
            // Activations off centre, as after a GELU, so that the zero point matters.
            const auto a = randomValues(s.m * s.k, 1, 1.0f, 0.4f), w = randomValues(s.n * s.k, 2, 0.05f);
            const auto bias = randomValues(s.n, 3);
            const Neural::ReducedWeights packed = Neural::ReducedWeights::fromFloats(w.data(), s.n, s.k, p);
            onEachReducedKernel(p, [&] {
                std::vector<float> c(s.m * s.n, NAN);
                Neural::matmulReduced(a.data(), packed, c.data(), s.m, bias.data());
                for (size_t i = 0; i < s.m; ++i)
                    for (size_t j = 0; j < s.n; ++j) {
                        double exact = bias[j];
                        for (size_t t = 0; t < s.k; ++t)
                            exact += double(a[i * s.k + t]) * w[j * s.k + t];
                        ASSERT_NEAR(c[i * s.n + j], exact, errorBound(p, &a[i * s.k], &w[j * s.k], s.k))
                            << "row " << i << ", column " << j;
                    }
            });
        }
    }
}

TEST(ReducedProducts, bfloat16SumsAreThoseOfTheRoundedValues) {
    // With the rounding known, the sums are float32 sums of exact products: far tighter than the
    // precision's bound, so a value read from the wrong place of a step shows.
    const Shape s{30, 65, 515};
    const auto a = randomValues(s.m * s.k, 4), w = randomValues(s.n * s.k, 5);
    const Neural::ReducedWeights packed =
        Neural::ReducedWeights::fromFloats(w.data(), s.n, s.k, Neural::Precision::BFloat16);
    const std::vector<float> rounded = packed.dequantized();
    for (size_t t = 0; t < 64; ++t)
        ASSERT_EQ(rounded[t], bf16(w[t]));
    onEachReducedKernel(Neural::Precision::BFloat16, [&] {
        std::vector<float> c(s.m * s.n);
        Neural::matmulReduced(a.data(), packed, c.data(), s.m);
        for (size_t i = 0; i < s.m; ++i)
            for (size_t j = 0; j < s.n; ++j) {
                double exact = 0, absolute = 0;
                for (size_t t = 0; t < s.k; ++t) {
                    const double product = double(bf16(a[i * s.k + t])) * rounded[j * s.k + t];
                    exact += product;
                    absolute += std::fabs(product);
                }
                ASSERT_NEAR(c[i * s.n + j], exact, 1e-6 * absolute) << "row " << i << ", column " << j;
            }
    });
}

TEST(ReducedProducts, int8WeightsKeepTheirRowsScale) {
    // A row of zeros, a row with one large value and a tiny remainder, an ordinary row.
    const size_t k = 9;
    std::vector<float> w(3 * k, 0.0f);
    w[k] = 100.0f;
    w[k + 1] = 0.3f;
    for (size_t t = 0; t < k; ++t)
        w[2 * k + t] = float(t) - 4.0f;
    const std::vector<float> back =
        Neural::ReducedWeights::fromFloats(w.data(), 3, k, Neural::Precision::Int8).dequantized();
    for (size_t t = 0; t < k; ++t)
        EXPECT_EQ(back[t], 0.0f);
    EXPECT_FLOAT_EQ(back[k], 100.0f);
    EXPECT_NEAR(back[k + 1], 0.3f, 100.0f / 127 / 2);
    for (size_t t = 0; t < k; ++t)
        EXPECT_NEAR(back[2 * k + t], w[2 * k + t], 4.0f / 127 / 2);
}

TEST(ReducedProducts, biasAccumulationStridesScalesAndGeluAgreeWithThePlainProduct) {
    const size_t m = 50, n = 96, k = 200, lda = 230, ldc = 120;
    const auto a = randomValues(m * lda, 6), w = randomValues(n * k, 7, 0.1f), bias = randomValues(n, 8);
    const auto start = randomValues(m * ldc, 9);
    for (const Neural::Precision p : {Neural::Precision::BFloat16, Neural::Precision::Int8}) {
        SCOPED_TRACE(Neural::precisionName(p));
        const Neural::ReducedWeights packed = Neural::ReducedWeights::fromFloats(w.data(), n, k, p);
        onEachReducedKernel(p, [&] {
            // The reference: the same product into a packed buffer without bias.
            std::vector<float> a2(m * k);
            for (size_t i = 0; i < m; ++i)
                std::copy_n(&a[i * lda], k, &a2[i * k]);
            std::vector<float> plain(m * n);
            Neural::matmulReduced(a2.data(), packed, plain.data(), m);

            std::vector<float> c = start;
            Neural::matmulReduced(a.data(), packed, c.data(), m, bias.data(), lda, ldc, true);
            for (size_t i = 0; i < m; ++i) {
                for (size_t j = 0; j < n; ++j)
                    ASSERT_NEAR(c[i * ldc + j], start[i * ldc + j] + bias[j] + plain[i * n + j], 1e-4f);
                for (size_t j = n; j < ldc; ++j)
                    ASSERT_EQ(c[i * ldc + j], start[i * ldc + j]) << "a value beside the product changed";
            }

            std::vector<float> scaled(m * n), other(m * n), gelu(m * n);
            const Neural::ReducedProduct together[] = {{&packed, scaled.data(), bias.data(), 0.125f},
                                                       {&packed, other.data(), nullptr}};
            Neural::matmulReducedTogether(a2.data(), m, together, 2);
            Neural::matmulReducedGelu(a2.data(), packed, gelu.data(), m, bias.data());
            std::vector<float> geluWanted(m * n);
            for (size_t i = 0; i < m * n; ++i)
                geluWanted[i] = plain[i] + bias[i % n];
            Neural::gelu(geluWanted.data(), geluWanted.size());
            for (size_t i = 0; i < m * n; ++i) {
                ASSERT_NEAR(scaled[i], 0.125f * (plain[i] + bias[i % n]), 1e-5f);
                ASSERT_EQ(other[i], plain[i]);
                ASSERT_NEAR(gelu[i], geluWanted[i], 1e-5f);
            }
        });
    }
}

// The activations and residual sums the encoders take in the products' tiles give the values of
// the product followed by passes of their own, a window of columns those of the whole product;
// silu() and gate() those of the library's exponential.
TEST(ReducedProducts, tileActivationsAndResidualSumsAgreeWithPassesOfTheirOwn) {
    const size_t m = 205, n = 70, k = 300; // rows past one task's block, columns short of a panel
    const auto a = randomValues(m * k, 16), w = randomValues(n * k, 17, 0.1f), bias = randomValues(n, 18);
    const auto start = randomValues(m * n, 19);
    const auto silu = [](double x) { return x / (1.0 + std::exp(-x)); };
    for (const Neural::Precision p : {Neural::Precision::BFloat16, Neural::Precision::Int8}) {
        SCOPED_TRACE(Neural::precisionName(p));
        const Neural::ReducedWeights packed = Neural::ReducedWeights::fromFloats(w.data(), n, k, p);
        onEachReducedKernel(p, [&] {
            std::vector<float> plain(m * n);
            Neural::matmulReduced(a.data(), packed, plain.data(), m, bias.data());
            std::vector<float> activated(m * n), none(m * n), residual = start, half = start;
            Neural::matmulReducedThen(a.data(), packed, activated.data(), m, bias.data(),
                                      Neural::TileActivation::Silu);
            Neural::matmulReducedThen(a.data(), packed, none.data(), m, bias.data(),
                                      Neural::TileActivation::None);
            Neural::matmulReducedThen(a.data(), packed, residual.data(), m, bias.data(),
                                      Neural::TileActivation::None, 1.0f);
            Neural::matmulReducedThen(a.data(), packed, half.data(), m, nullptr, Neural::TileActivation::Silu,
                                      0.5f);
            for (size_t i = 0; i < m * n; ++i) {
                ASSERT_EQ(none[i], plain[i]);
                ASSERT_NEAR(activated[i], silu(plain[i]), 1e-5 * (1 + std::fabs(plain[i])));
                ASSERT_NEAR(residual[i], start[i] + plain[i], 1e-5 * (1 + std::fabs(start[i] + plain[i])));
                const double product = plain[i] - bias[i % n];
                ASSERT_NEAR(half[i], start[i] + 0.5 * silu(product), 2e-5 * (1 + std::fabs(start[i])));
            }
            // A window of the columns (an attention block's band of positions), each as in the whole.
            for (const auto& [first, count] : {std::pair<size_t, size_t>{32, 38}, {0, 40}, {32, 1}}) {
                std::vector<float> window(m * count);
                Neural::matmulReduced(a.data(), packed, window.data(), m, bias.data(), 0, count, false, first,
                                      count);
                for (size_t i = 0; i < m; ++i)
                    for (size_t j = 0; j < count; ++j)
                        ASSERT_EQ(window[i * count + j], plain[i * n + first + j]) << first << " " << j;
            }
            std::vector<float> window(m * n);
            EXPECT_THROW(
                Neural::matmulReduced(a.data(), packed, window.data(), m, nullptr, 0, 8, false, 8, 8),
                std::invalid_argument);
            EXPECT_THROW(
                Neural::matmulReduced(a.data(), packed, window.data(), m, nullptr, 0, 40, false, 32, 40),
                std::invalid_argument);
        });
    }
    // Past the exponential's range both ends too, and a count short of the vector's lanes.
    std::vector<float> x = randomValues(1003, 20, 8.0f), b = randomValues(1003, 21, 8.0f);
    x[0] = 200.0f;
    x[1] = -200.0f;
    b[2] = 200.0f;
    b[3] = -200.0f;
    std::vector<float> y = x, gated(x.size());
    Neural::silu(y.data(), y.size());
    Neural::gate(x.data(), b.data(), gated.data(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(y[i], silu(x[i]), 1e-6 * (1 + std::fabs(x[i]))) << x[i];
        ASSERT_NEAR(gated[i], x[i] / (1.0 + std::exp(-double(b[i]))), 1e-6 * (1 + std::fabs(x[i]))) << b[i];
    }
}

// A row of activations with a value that is not finite gives a row of products that are not
// finite, and the other rows keep the values they have without it, on the int8 kernels whose
// quantisers run in vectors.
TEST(ReducedProducts, aRowThatIsNotFiniteSpoilsOnlyItsOwnProducts) {
    const size_t m = 15, n = 40, k = 70; // the bad row inside a panel, depth short of the vectors
    const auto a = randomValues(m * k, 22), w = randomValues(n * k, 23, 0.1f);
    const Neural::ReducedWeights packed =
        Neural::ReducedWeights::fromFloats(w.data(), n, k, Neural::Precision::Int8);
    for (const float bad : {NAN, INFINITY, -INFINITY}) {
        SCOPED_TRACE(bad);
        onEachReducedKernel(Neural::Precision::Int8, [&] {
            if (Neural::activeReducedKernel(Neural::Precision::Int8) == Neural::ReducedKernel::Plain)
                return;
            std::vector<float> spoilt = a, want(m * n), got(m * n);
            spoilt[5 * k + 67] = bad;
            Neural::matmulReduced(a.data(), packed, want.data(), m);
            Neural::matmulReduced(spoilt.data(), packed, got.data(), m);
            for (size_t i = 0; i < m; ++i)
                for (size_t j = 0; j < n; ++j) {
                    if (i == 5)
                        ASSERT_FALSE(std::isfinite(got[i * n + j])) << "column " << j;
                    else
                        ASSERT_EQ(got[i * n + j], want[i * n + j]) << "row " << i << ", column " << j;
                }
        });
    }
}

namespace {

// A row's int8 form as the plain conversion makes it, in `levels` steps (254: signed bytes less 127).
struct RowForm {
    std::vector<uint8_t> bytes; // 4 · steps; none for a row that is not finite
    float scale, shift;
};

RowForm plainForm(const float* x, size_t k, size_t steps, float levels) {
    float lo = 0, hi = 0;
    bool finite = true;
    for (size_t t = 0; t < k; ++t) {
        lo = std::min(lo, x[t]);
        hi = std::max(hi, x[t]);
        finite = finite && std::isfinite(x[t]);
    }
    if (!finite)
        return {{}, NAN, NAN};
    const float inverse = hi > lo ? levels / (hi - lo) : 0.0f, zero = std::nearbyint(-lo * inverse);
    const float offset = levels == 254.0f ? 127.0f : 0.0f;
    RowForm form{std::vector<uint8_t>(4 * steps), (hi - lo) / levels, 0.0f};
    form.shift = form.scale * (zero - offset);
    for (size_t t = 0; t < 4 * steps; ++t) {
        const float q = t < k ? std::nearbyint(x[t] * inverse) + zero : zero;
        form.bytes[t] = uint8_t(int8_t(int(std::clamp(q, 0.0f, levels) - offset)));
    }
    return form;
}

} // namespace

// The activations' int8 form on every kernel is the plain conversion's, byte for byte, for rows of a
// Winograd product's depths and shorter: depths short of a vector and of a step, and in one row of
// each group of four a value pattern that must not leak into the rows quantised beside it.
TEST(ReducedProducts, shortActivationRowsQuantiseAsThePlainForm) {
    enum class Row { Ordinary, Zeros, OneHuge, Negative, Ties, NotANumber, Infinite, MinusInfinite };
    const struct {
        const char* name;
        size_t k;
        Row special;
    } cases[] = {
        {"eight values", 8, Row::Ordinary},
        {"twenty values", 20, Row::Ordinary},
        {"thirty-seven values", 37, Row::Ordinary},
        {"thirty-two channels", 32, Row::Ordinary},
        {"sixty-four channels", 64, Row::Ordinary},
        {"a row of zeros", 24, Row::Zeros},
        {"one huge value", 40, Row::OneHuge},
        {"only negative values", 12, Row::Negative},
        {"values on the rounding's ties", 16, Row::Ties},
        {"a NaN", 19, Row::NotANumber},
        {"an infinity", 33, Row::Infinite},
        {"a negative infinity", 9, Row::MinusInfinite},
    };
    // Seven rows: a group of four and one of three, the panel's other five rows past the matrix.
    const size_t m = 7, special = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t lda = c.k + 3, steps = (c.k + 3) / 4;
        std::vector<float> a = randomValues(m * lda, uint32_t(c.k), 1.0f, 0.4f);
        for (size_t i = 0; i < m; ++i)
            for (size_t t = 0; t < c.k; ++t)
                a[i * lda + t] *= float(i + 1); // a range of its own for every row
        float* row = &a[special * lda];
        for (size_t t = 0; t < c.k; ++t) {
            switch (c.special) {
            case Row::Ordinary:
                break;
            case Row::Zeros:
                row[t] = 0.0f;
                break;
            case Row::OneHuge:
                row[t] = t == c.k / 2 ? 1e30f : row[t];
                break;
            case Row::Negative:
                row[t] = -std::fabs(row[t]) - 0.5f;
                break;
            case Row::Ties:
                row[t] = t + 1 == c.k ? 255.0f : float(t) + 0.5f; // steps of exactly 1 in 255 levels
                break;
            case Row::NotANumber:
            case Row::Infinite:
            case Row::MinusInfinite:
                if (t == c.k / 2)
                    row[t] = c.special == Row::NotANumber ? NAN
                             : c.special == Row::Infinite ? INFINITY
                                                          : -INFINITY;
                break;
            }
        }
        onEachReducedKernel(Neural::Precision::Int8, [&] {
            const auto levels =
                float(Neural::int8ActivationLevels(Neural::activeReducedKernel(Neural::Precision::Int8)));
            Neural::Reduced::PreparedBuffers buffers;
            const Neural::Reduced::Prepared got =
                Neural::Reduced::prepare(a.data(), lda, m, c.k, Neural::Precision::Int8,
                                         Neural::Reduced::kernelFor(Neural::Precision::Int8), buffers);
            ASSERT_EQ(got.steps, steps);
            for (size_t i = 0; i < Neural::Reduced::panelRows; ++i) {
                SCOPED_TRACE("row " + std::to_string(i));
                // Past the matrix: zeros, factors 0.
                const RowForm want = i < m ? plainForm(&a[i * lda], c.k, steps, levels)
                                           : RowForm{std::vector<uint8_t>(4 * steps, 0), 0.0f, 0.0f};
                if (want.bytes.empty()) {
                    EXPECT_TRUE(std::isnan(got.scale[i]) && std::isnan(got.shift[i]));
                    continue;
                }
                EXPECT_EQ(got.scale[i], want.scale);
                EXPECT_EQ(got.shift[i], want.shift);
                for (size_t t = 0; t < 4 * steps; ++t)
                    ASSERT_EQ(
                        got.data[(t / 4) * Neural::Reduced::rowStep + i * Neural::Reduced::stepBytes + t % 4],
                        want.bytes[t])
                        << "value " << t;
            }
        });
    }
}

TEST(ReducedProducts, everyPathPacksTheSameValues) {
    // Depths short of a step and of the wide conversions' sixteen steps, rows short of a panel.
    for (const auto& [n, k] : {std::pair<size_t, size_t>{37, 70}, {5, 3}, {64, 129}}) {
        const auto w = randomValues(n * k, 14);
        std::vector<uint16_t> halves(n * k);
        Neural::floatToHalf(w.data(), halves.data(), halves.size());
        for (const Neural::Precision p : {Neural::Precision::BFloat16, Neural::Precision::Int8}) {
            SCOPED_TRACE(Neural::precisionName(p));
            const std::vector<float> wide =
                Neural::ReducedWeights::fromFloats(w.data(), n, k, p).dequantized();
            const std::vector<float> wideHalves =
                Neural::ReducedWeights::fromHalves(halves.data(), n, k, p).dequantized();
            Neural::setKernelLimit(Neural::KernelLimit::Plain);
            EXPECT_EQ(Neural::ReducedWeights::fromFloats(w.data(), n, k, p).dequantized(), wide);
            EXPECT_EQ(Neural::ReducedWeights::fromHalves(halves.data(), n, k, p).dequantized(), wideHalves);
            Neural::setKernelLimit(Neural::KernelLimit::None);
        }
    }
}

TEST(ReducedProducts, halvesPackAsTheirWidenedFloats) {
    const size_t n = 40, k = 70;
    const auto w = randomValues(n * k, 10);
    std::vector<uint16_t> halves(n * k);
    Neural::floatToHalf(w.data(), halves.data(), halves.size());
    std::vector<float> widened(n * k);
    Neural::halfToFloat(halves.data(), widened.data(), widened.size());
    for (const Neural::Precision p : {Neural::Precision::BFloat16, Neural::Precision::Int8})
        EXPECT_EQ(Neural::ReducedWeights::fromHalves(halves.data(), n, k, p).dequantized(),
                  Neural::ReducedWeights::fromFloats(widened.data(), n, k, p).dequantized())
            << Neural::precisionName(p);
}

TEST(ReducedProducts, theSettingOrTheFirstAvailablePreferenceChoosesThePrecision) {
    using P = Neural::Precision;
    const bool int8 = Neural::precisionAvailable(P::Int8), bf16 = Neural::precisionAvailable(P::BFloat16);
    const P best = int8 ? P::Int8 : bf16 ? P::BFloat16 : P::Float32;
    const struct {
        const char* setting;
        P chosen;
    } cases[] = {{nullptr, best},
                 {"float32", P::Float32},
                 {"int8", int8 ? P::Int8 : P::Float32},
                 {"bfloat16", bf16 ? P::BFloat16 : P::Float32},
                 // Not a name: as if unset.
                 {"fp16", best},
                 {"", best}};
    for (const auto& c : cases)
        EXPECT_EQ(Neural::precisionFor(c.setting, {P::Int8, P::BFloat16}), c.chosen)
            << (c.setting ? c.setting : "unset");
    EXPECT_EQ(Neural::precisionFor(nullptr, {}), P::Float32);
    EXPECT_TRUE(Neural::precisionAvailable(P::Float32));
    // The tests' override wins, even for a precision only the plain kernels run here.
    for (const P p : {P::Float32, P::BFloat16, P::Int8}) {
        Neural::setPrecisionOverride(&p);
        EXPECT_EQ(Neural::encoderPrecision({P::BFloat16, P::Int8}), p);
    }
    Neural::setPrecisionOverride(nullptr);
    EXPECT_EQ(Neural::encoderPrecision({P::Int8}), P::Float32)
        << "the test programs run with SESVIRA_PRECISION=float32";
}

TEST(ReducedProducts, encoderWeightsTakeThePackedPathForFloat32) {
    const size_t m = 20, n = 45, k = 33;
    const auto a = randomValues(m * k, 11), w = randomValues(n * k, 12), bias = randomValues(n, 13);
    const Neural::EncoderWeights f =
        Neural::EncoderWeights::fromFloats(w.data(), n, k, Neural::Precision::Float32);
    ASSERT_TRUE(f.reduced.empty());
    std::vector<float> viaEncoder(m * n), viaPacked(m * n);
    Neural::matmulEncoder(a.data(), f, viaEncoder.data(), m, bias.data());
    Neural::matmulPacked(a.data(), f.packed, viaPacked.data(), m, bias.data());
    EXPECT_EQ(viaEncoder, viaPacked);
    const Neural::EncoderWeights r =
        Neural::EncoderWeights::fromFloats(w.data(), n, k, Neural::Precision::Int8);
    ASSERT_TRUE(r.packed.empty());
    EXPECT_EQ(r.rows(), n);
    EXPECT_EQ(r.depth(), k);
    EXPECT_LT(r.bytes(), f.bytes());
}

// The encoders' attention with its products reduced (int16: the attention's own kernels), against
// attendAll's float32: the whole output's relative error within its precision's bar on every kernel,
// for heads of every width the kernels cut (a step, a panel, more), queries short of and past a
// task's block, keys short of a panel and a whole number of runs, flat as well as sharp weights, a
// channel 8 times the others (as in real activations), and queries, keys and values at their
// largest levels (int16's sums at the edge of int32). A head whose width int16's quantisers do not
// take (not a multiple of eight) runs in float32; the two int16 vector kernels give the same bits.
TEST(ReducedProducts, attentionStaysWithinItsPrecisionsBarOfFloat32) {
    enum class Values { Random, Outlier, Largest };
    struct Case {
        size_t n, m, s, heads;
        float sharpness; // the queries' scale: 0.1 nearly flat weights, 1 a few keys dominate
        Values values;
    };
    const Case cases[] = {{1, 1, 8, 1, 0.5f, Values::Random},       {50, 61, 96, 3, 0.1f, Values::Random},
                          {130, 200, 128, 2, 1.0f, Values::Random}, {7, 300, 80, 5, 0.3f, Values::Random},
                          {33, 128, 128, 2, 0.2f, Values::Outlier}, {9, 70, 36, 3, 0.5f, Values::Random},
                          {20, 90, 8, 1, 1.0f, Values::Largest},    {20, 90, 128, 2, 1.0f, Values::Largest}};
    for (const Case& c : cases) {
        const size_t d = c.s / c.heads;
        SCOPED_TRACE(std::to_string(c.n) + " queries, " + std::to_string(c.m) + " keys, " +
                     std::to_string(c.heads) + " heads of " + std::to_string(d));
        auto q = randomValues(c.n * c.s, 11, c.sharpness), k = randomValues(c.m * c.s, 12),
             v = randomValues(c.m * c.s, 13, 1.0f, 0.2f);
        for (size_t i = 0; c.values == Values::Outlier && i < c.n * c.s; i += d)
            q[i + 3] *= 8.0f;
        for (size_t i = 0; c.values == Values::Outlier && i < c.m * c.s; i += d)
            k[i + 3] *= 8.0f;
        if (c.values == Values::Largest) {
            // Every level at its bound: each score's sum is hd · levels², each run's 64 · levels².
            std::fill(q.begin(), q.end(), 0.05f);
            for (size_t t = 0; t < c.m; ++t)
                std::fill(k.begin() + t * c.s, k.begin() + (t + 1) * c.s, t % 3 == 0 ? -1.0f : 1.0f);
            for (size_t t = 0; t < c.m; ++t) // each row at its largest level, rows apart
                std::fill(v.begin() + t * c.s, v.begin() + (t + 1) * c.s, t % 3 == 0 ? 1.0f : 2.0f);
        }
        std::vector<float> want(c.n * c.s, NAN), got(c.n * c.s, NAN);
        Neural::attendAll(q.data(), k.data(), v.data(), c.n, c.m, c.s, c.heads, want.data());
        Neural::attendAllReduced(q.data(), k.data(), v.data(), c.n, c.m, c.s, c.heads, got.data(),
                                 Neural::Precision::Float32);
        EXPECT_EQ(got, want);
        for (const Neural::Precision p :
             {Neural::Precision::BFloat16, Neural::Precision::Int8, Neural::Precision::Int16}) {
            // The outlier is for int16's scale per row. bfloat16 and int8 round its large scores past
            // this test's bars (1.2 %, 3.2 %); theirs is the encoders' output (WhisperReducedPrecision).
            if (c.values == Values::Outlier && p != Neural::Precision::Int16)
                continue;
            SCOPED_TRACE(Neural::precisionName(p));
            std::vector<std::vector<float>> vectorResults;
            onEachReducedKernel(p, [&] {
                std::fill(got.begin(), got.end(), NAN);
                Neural::attendAllReduced(q.data(), k.data(), v.data(), c.n, c.m, c.s, c.heads, got.data(), p);
                if (p == Neural::Precision::Int16 && d % 8 != 0) { // attendAll on this kernel
                    std::vector<float> here(got.size());
                    Neural::attendAll(q.data(), k.data(), v.data(), c.n, c.m, c.s, c.heads, here.data());
                    EXPECT_EQ(got, here);
                    return;
                }
                if (p == Neural::Precision::Int16 &&
                    Neural::activeReducedKernel(p) != Neural::ReducedKernel::Plain)
                    vectorResults.push_back(got);
                double difference = 0, norm = 0;
                for (size_t i = 0; i < got.size(); ++i) {
                    difference += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
                    norm += double(want[i]) * want[i];
                }
                const double error = std::sqrt(difference / norm);
                // int16 at 64 dimensions: 12 bits of each query and key (more at fewer), 13 of each
                // value and of each run of probabilities, every sum exact (measured 0.006–0.06 %).
                EXPECT_LT(error, p == Neural::Precision::BFloat16 ? 0.01
                                 : p == Neural::Precision::Int16  ? 0.002
                                                                  : 0.03);
                if (c.m > 1 && c.values != Values::Largest) { // else every value is on a level: exact
                    EXPECT_GT(error, 1e-7) << "the float32 path ran";
                }
            });
            for (size_t i = 1; i < vectorResults.size(); ++i)
                EXPECT_EQ(
                    std::memcmp(vectorResults[0].data(), vectorResults[i].data(), got.size() * sizeof(float)),
                    0)
                    << "AVX-VNNI and AVX2 apart";
        }
    }
}

// The int16 attention with a damaged query or value: the results that see it are not finite (a
// damaged value spoils its head's whole rows, where float32 spoils one column, as a value's scale
// covers its row), and every other head keeps its results exactly.
TEST(ReducedProducts, int16AttentionKeepsADamagedValueToTheResultsThatSeeIt) {
    const size_t n = 40, m = 70, heads = 3, d = 32, s = heads * d, head = 1, row = 17;
    const auto q = randomValues(n * s, 21, 0.3f), k = randomValues(m * s, 22), v = randomValues(m * s, 23);
    const struct {
        const char* name;
        int input; // 0 queries, 2 values
        float bad;
        bool wholeHead; // else only the damaged query's row
    } cases[] = {{"a NaN query", 0, NAN, false},
                 {"an infinite query", 0, INFINITY, false},
                 {"an infinite value", 2, -INFINITY, true},
                 {"a NaN value", 2, NAN, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onEachReducedKernel(Neural::Precision::Int16, [&] {
            std::vector<float> inputs[] = {q, k, v};
            inputs[c.input][row * s + head * d + 5] = c.bad;
            std::vector<float> clean(n * s), got(n * s);
            Neural::attendAllReduced(q.data(), k.data(), v.data(), n, m, s, heads, clean.data(),
                                     Neural::Precision::Int16);
            Neural::attendAllReduced(inputs[0].data(), inputs[1].data(), inputs[2].data(), n, m, s, heads,
                                     got.data(), Neural::Precision::Int16);
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < s; ++j) {
                    const bool sees = j / d == head && (c.wholeHead || i == row);
                    if (sees)
                        ASSERT_FALSE(std::isfinite(got[i * s + j])) << "row " << i << ", column " << j;
                    else
                        ASSERT_EQ(got[i * s + j], clean[i * s + j]) << "row " << i << ", column " << j;
                }
        });
    }
}

// A row of activations holding a NaN or an infinity (a damaged frame upstream) gives a row of
// non-finite results, never finite-looking ones, and leaves every other row exactly as without it;
// a damaged weight row does the same to its column.
TEST(ReducedProducts, aNonFiniteRowGivesNonFiniteResultsAndChangesNoOther) {
    const float values[] = {NAN, INFINITY, -INFINITY};
    const Shape cut[] = {{13, 33, 7}, {7, 40, 1100}};
    for (const Neural::Precision p : {Neural::Precision::BFloat16, Neural::Precision::Int8}) {
        SCOPED_TRACE(Neural::precisionName(p));
        for (const Shape& s : cut) {
            SCOPED_TRACE(std::to_string(s.m) + " × " + std::to_string(s.n) + " × " + std::to_string(s.k));
            const auto a = randomValues(s.m * s.k, 4, 1.0f, 0.4f), w = randomValues(s.n * s.k, 5, 0.05f);
            const Neural::ReducedWeights packed = Neural::ReducedWeights::fromFloats(w.data(), s.n, s.k, p);
            const size_t row = s.m / 2, column = s.n / 2;
            for (const float bad : values) {
                SCOPED_TRACE(bad);
                auto damagedA = a;
                damagedA[row * s.k + s.k / 3] = bad;
                auto damagedW = w;
                damagedW[column * s.k + s.k - 1] = bad;
                const Neural::ReducedWeights damagedPacked =
                    Neural::ReducedWeights::fromFloats(damagedW.data(), s.n, s.k, p);
                onEachReducedKernel(p, [&] {
                    std::vector<float> clean(s.m * s.n), withRow(s.m * s.n), withColumn(s.m * s.n);
                    Neural::matmulReduced(a.data(), packed, clean.data(), s.m);
                    Neural::matmulReduced(damagedA.data(), packed, withRow.data(), s.m);
                    Neural::matmulReduced(a.data(), damagedPacked, withColumn.data(), s.m);
                    for (size_t i = 0; i < s.m; ++i)
                        for (size_t j = 0; j < s.n; ++j) {
                            const size_t at = i * s.n + j;
                            if (i == row)
                                EXPECT_FALSE(std::isfinite(withRow[at])) << "row " << i << ", column " << j;
                            else
                                EXPECT_EQ(withRow[at], clean[at]) << "row " << i << ", column " << j;
                            if (j == column)
                                EXPECT_FALSE(std::isfinite(withColumn[at]))
                                    << "row " << i << ", column " << j;
                            else
                                EXPECT_EQ(withColumn[at], clean[at]) << "row " << i << ", column " << j;
                        }
                });
            }
        }
    }
}
