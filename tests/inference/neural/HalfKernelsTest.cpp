#include "KernelPaths.h"
#include "SesviraKit/inference/neural/Kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace Neural = SesviraKit::Neural;

namespace {

struct Shape {
    size_t m, n, k;
};

// Odd sizes: tails of 1–31 after the blocks of 16 and 8, rows not a multiple of four, and more
// rows than the decoder's few (the panel path). The last has 9 × 9 tiles of rows × weight panels,
// the final panel 2 wide: enough tiles that one task takes several and moves on to a new panel.
const Shape kShapes[] = {{1, 1, 1},      {1, 37, 31},   {2, 5, 17},     {3, 33, 47},  {4, 19, 100},
                         {5, 7, 63},     {7, 65, 9},    {8, 3, 129},    {9, 130, 33}, {13, 257, 71},
                         {1, 300, 1023}, {4, 129, 385}, {2250, 2050, 9}};

struct Case {
    Shape shape;
    std::vector<float> a;
    std::vector<uint16_t> w;
    std::vector<double> expected;
};

// Random halves over the whole finite range that matters for weights, subnormals included.
std::vector<uint16_t> randomHalves(size_t count, std::mt19937& rng) {
    std::uniform_int_distribution<int> exponent(0, 17), mantissa(0, 0x3ff), sign(0, 1);
    std::vector<uint16_t> v(count);
    for (uint16_t& h : v)
        h = uint16_t((sign(rng) << 15) | (exponent(rng) << 10) | mantissa(rng));
    return v;
}

// The cases with NumPy's sums, computed once for the whole program.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("sesvira-half-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::mt19937 rng(47);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<Case> result;
        std::string command = "OPENBLAS_NUM_THREADS=1 /usr/bin/python3 '" SESVIRA_SOURCE_DIR
                              "/tests/inference/neural/half_reference.py' '" +
                              dir.string() + "'";
        for (size_t i = 0; i < std::size(kShapes); ++i) {
            Case c{kShapes[i], {}, {}, {}};
            c.a.resize(c.shape.m * c.shape.k);
            for (float& x : c.a)
                x = normal(rng);
            c.w = randomHalves(c.shape.n * c.shape.k, rng);
            std::ofstream(dir / ("a_" + std::to_string(i) + ".f32"), std::ios::binary)
                .write(reinterpret_cast<const char*>(c.a.data()),
                       std::streamsize(c.a.size() * sizeof(float)));
            std::ofstream(dir / ("w_" + std::to_string(i) + ".f16"), std::ios::binary)
                .write(reinterpret_cast<const char*>(c.w.data()), std::streamsize(c.w.size() * 2));
            command += " '" + std::to_string(c.shape.m) + " " + std::to_string(c.shape.n) + " " +
                       std::to_string(c.shape.k) + "'";
            result.push_back(std::move(c));
        }
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        for (size_t i = 0; i < result.size(); ++i) {
            Case& c = result[i];
            c.expected.resize(c.shape.m * c.shape.n);
            std::ifstream(dir / ("c_" + std::to_string(i) + ".f64"), std::ios::binary)
                .read(reinterpret_cast<char*>(c.expected.data()), std::streamsize(c.expected.size() * 8));
        }
        std::filesystem::remove_all(dir);
        return result;
    }();
    return all;
}

// Float32 sums of k products: rounding grows like the square root of k times the magnitudes
// summed; a dropped or doubled tail element lies far outside.
double bound(const Case& c, size_t i, size_t j) {
    double magnitude = 0;
    for (size_t t = 0; t < c.shape.k; ++t)
        magnitude +=
            std::fabs(c.a[i * c.shape.k + t]) * std::fabs(Neural::halfToFloat(c.w[j * c.shape.k + t]));
    return 5e-7 * std::sqrt(double(c.shape.k + 1)) * magnitude + 1e-30;
}

// out = a · wᵀ and accumulated = start + a · wᵀ + bias, each to the case's bound.
void expectNumPySums(const Case& c, const std::vector<float>& out, const std::vector<float>& accumulated,
                     const std::vector<float>& bias, const std::vector<float>& start) {
    const auto [m, n, k] = c.shape;
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            const double e = c.expected[i * n + j], tolerance = bound(c, i, j);
            ASSERT_NEAR(out[i * n + j], e, tolerance) << m << "x" << n << "x" << k << " at " << i << "," << j;
            ASSERT_NEAR(accumulated[i * n + j], e + bias[j] + start[i * n + j], tolerance + 1e-5)
                << m << "x" << n << "x" << k << " at " << i << "," << j;
        }
}

// A bias and earlier values for the accumulating form of a product.
struct Accumulation {
    std::vector<float> bias, start;
};
Accumulation accumulation(size_t m, size_t n) {
    Accumulation a{std::vector<float>(n), std::vector<float>(m * n)};
    for (size_t j = 0; j < n; ++j)
        a.bias[j] = float(j % 7) - 3.0f;
    for (size_t i = 0; i < m * n; ++i)
        a.start[i] = float(i % 5);
    return a;
}

} // namespace

TEST(WhisperHalfKernels, productsMatchNumPyOverOddSizes) {
    onEachKernelPath([](Neural::HalfKernelPath) {
        for (const Case& c : cases()) {
            const auto [m, n, k] = c.shape;
            const auto [bias, start] = accumulation(m, n);
            std::vector<float> out(m * n, 99.0f), accumulated = start;
            Neural::matmulHalfTransposed(c.a.data(), c.w.data(), out.data(), m, n, k);
            Neural::matmulHalfTransposed(c.a.data(), c.w.data(), accumulated.data(), m, n, k, bias.data(), 0,
                                         0, true);
            expectNumPySums(c, out, accumulated, bias, start);
        }
    });
}

TEST(WhisperHalfKernels, equalTheFloatProductOnWidenedWeights) {
    // Widening a half is exact: on the AVX2 path a few rows give bit for bit the float32 kernel's
    // sums, and on every path a batch of rows gives each row what it gets alone (a batched decoder
    // step equals single ones).
    onEachKernelPath([](Neural::HalfKernelPath path) {
        for (const Case& c : cases()) {
            const auto [m, n, k] = c.shape;
            if (m > 8)
                continue;
            std::vector<float> widened(c.w.size()), bias(n, 0.25f), viaFloat(m * n), viaHalf(m * n),
                single(n);
            for (size_t i = 0; i < widened.size(); ++i)
                widened[i] = Neural::halfToFloat(c.w[i]);
            // The float kernel runs on AVX2 (or plain without it); compare paths like for like.
            if (path == Neural::HalfKernelPath::Avx2) {
                Neural::matmulTransposed(c.a.data(), widened.data(), viaFloat.data(), m, n, k, bias.data());
                Neural::matmulHalfTransposed(c.a.data(), c.w.data(), viaHalf.data(), m, n, k, bias.data());
                ASSERT_EQ(viaHalf, viaFloat) << m << "x" << n << "x" << k;
            }
            Neural::matmulHalfTransposed(c.a.data(), c.w.data(), viaHalf.data(), m, n, k, bias.data());
            for (size_t i = 0; i < m; ++i) {
                Neural::matmulHalfTransposed(c.a.data() + i * k, c.w.data(), single.data(), 1, n, k,
                                             bias.data());
                for (size_t j = 0; j < n; ++j)
                    ASSERT_EQ(single[j], viaHalf[i * n + j]) << m << "x" << n << "x" << k << " row " << i;
            }
        }
    });
}

// Weights packed once (as halves, and as their widened floats) give NumPy's sums over the odd
// sizes, with a bias and onto earlier values. Where the wide kernel runs, a row alone and a
// block of rows get the bits they get in the whole product (the tiles then change), and the
// packed product equals the product on the file's halves bit for bit.
TEST(WhisperHalfKernels, packedWeightsMatchNumPyAndTheUnpackedProduct) {
    onEachKernelPath([](Neural::HalfKernelPath path) {
        for (const Case& c : cases()) {
            const auto [m, n, k] = c.shape;
            std::vector<float> widened(c.w.size()), bias(n), start(m * n);
            for (size_t i = 0; i < widened.size(); ++i)
                widened[i] = Neural::halfToFloat(c.w[i]);
            for (size_t j = 0; j < n; ++j)
                bias[j] = float(j % 7) - 3.0f;
            for (size_t i = 0; i < m * n; ++i)
                start[i] = float(i % 5);
            const Neural::PackedWeights forms[] = {Neural::PackedWeights::fromHalves(c.w.data(), n, k),
                                                   Neural::PackedWeights::fromFloats(widened.data(), n, k)};
            for (const Neural::PackedWeights& packed : forms) {
                SCOPED_TRACE(packed.halves() ? "halves" : "floats");
                ASSERT_EQ(packed.rows(), n);
                std::vector<float> out(m * n, 99.0f), accumulated = start;
                Neural::matmulPacked(c.a.data(), packed, out.data(), m);
                Neural::matmulPacked(c.a.data(), packed, accumulated.data(), m, bias.data(), 0, 0, true);
                expectNumPySums(c, out, accumulated, bias, start);
                if (path != Neural::HalfKernelPath::Avx512)
                    continue;
                // A row alone, and the rows from the second on with a wider leading dimension.
                std::vector<float> alone(n), later((m - 1) * (n + 3), 0.0f);
                Neural::matmulPacked(c.a.data() + (m - 1) * k, packed, alone.data(), 1, bias.data());
                if (m > 1)
                    Neural::matmulPacked(c.a.data() + k, packed, later.data(), m - 1, bias.data(), 0, n + 3);
                std::vector<float> whole(m * n);
                Neural::matmulPacked(c.a.data(), packed, whole.data(), m, bias.data());
                for (size_t j = 0; j < n; ++j)
                    ASSERT_EQ(alone[j], whole[(m - 1) * n + j]) << m << "x" << n << "x" << k << " at " << j;
                for (size_t i = 1; i < m; ++i)
                    for (size_t j = 0; j < n; ++j)
                        ASSERT_EQ(later[(i - 1) * (n + 3) + j], whole[i * n + j])
                            << m << "x" << n << "x" << k << " at " << i << "," << j;
                if (m > 8) {
                    std::vector<float> unpacked(m * n);
                    Neural::matmulHalfTransposed(c.a.data(), c.w.data(), unpacked.data(), m, n, k,
                                                 bias.data());
                    ASSERT_EQ(whole, unpacked) << m << "x" << n << "x" << k;
                }
            }
        }
    });
}

// The product with GELU fused into it, and products of the same rows run as one job, give the bits
// of matmulPacked (then gelu(), or a scale): rows of whole groups of eight and not, one task and many.
TEST(WhisperHalfKernels, fusedGeluAndProductsTogetherGiveThePlainProductsBits) {
    const Shape shapes[] = {{9, 130, 33}, {37, 64, 70}, {13, 1000, 9}, {400, 2048, 64}, {1500, 256, 40}};
    std::mt19937 rng(53);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    onEachKernelPath([&](Neural::HalfKernelPath) {
        for (const auto& [m, n, k] : shapes) {
            SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
            std::vector<float> a(m * k), bias(n);
            for (float& x : a)
                x = normal(rng);
            for (float& x : bias)
                x = normal(rng);
            const std::vector<uint16_t> w = randomHalves(n * k, rng), v = randomHalves(n * k, rng);
            const Neural::PackedWeights first = Neural::PackedWeights::fromHalves(w.data(), n, k),
                                        second = Neural::PackedWeights::fromHalves(v.data(), n, k);
            std::vector<float> plain(m * n), other(m * n);
            Neural::matmulPacked(a.data(), first, plain.data(), m, bias.data());
            Neural::matmulPacked(a.data(), second, other.data(), m);
            std::vector<float> gelued = plain, fused(m * n);
            Neural::gelu(gelued.data(), gelued.size());
            Neural::matmulPackedGelu(a.data(), first, fused.data(), m, bias.data());
            ASSERT_EQ(fused, gelued);
            // A scale not a power of two, so that its rounding shows: each value as the product's
            // times the scale.
            std::vector<float> scaled = plain;
            for (float& x : scaled)
                x *= 0.3f;
            std::vector<float> together(m * n), otherTogether(m * n), scaledTogether(m * n);
            const Neural::PackedProduct products[] = {{&first, together.data(), bias.data()},
                                                      {&second, otherTogether.data(), nullptr},
                                                      {&first, scaledTogether.data(), bias.data(), 0.3f}};
            Neural::matmulPackedTogether(a.data(), m, products, 3);
            ASSERT_EQ(together, plain);
            ASSERT_EQ(otherTogether, other);
            ASSERT_EQ(scaledTogether, scaled);
        }
    });
}

// Weights as bytes: each quantised value lies within half a step of its weight, each row's largest
// magnitude at ±127; a row of zeros gives zeros and a row with a value that is not finite its own
// NaNs only. The products over the odd sizes give the sums of the rows' bytes times their scales,
// with a bias and onto earlier values; a few rows give each row what it gets alone, and products
// of the same rows run together each what it gets alone, bit for bit.
TEST(WhisperHalfKernels, byteWeightsGiveTheSumsOfTheirValues) {
    {
        // A row of subnormals: its step is finer than a float's largest inverse.
        const float tiny[] = {1e-39f, 1e-45f, 0.0f, -5e-40f};
        int8_t q[4];
        float scale;
        Neural::quantizeRows(tiny, 1, 4, q, &scale);
        EXPECT_EQ(std::vector<int>(q, q + 4), (std::vector<int>{127, 0, 0, -64}));
    }
    onEachKernelPath([](Neural::HalfKernelPath) {
        for (const Case& c : cases()) {
            const auto [m, n, k] = c.shape;
            SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
            std::vector<float> widened(c.w.size());
            Neural::halfToFloat(c.w.data(), widened.data(), widened.size());
            // The first row all zeros, the second (where there is one) with a NaN, the third an infinity.
            std::fill_n(widened.begin(), k, 0.0f);
            if (n > 1)
                widened[k + k / 2] = NAN;
            if (n > 2)
                widened[2 * k] = -INFINITY;
            std::vector<int8_t> q(n * k);
            std::vector<float> scale(n);
            Neural::quantizeRows(widened.data(), n, k, q.data(), scale.data());
            EXPECT_EQ(scale[0], 0.0f);
            for (size_t j = 1; j < std::min<size_t>(n, 3); ++j)
                EXPECT_TRUE(std::isnan(scale[j])) << "row " << j;
            for (size_t j = 3; j < n; ++j) {
                int most = 0;
                for (size_t t = 0; t < k; ++t) {
                    const float w = widened[j * k + t];
                    ASSERT_LE(std::fabs(float(q[j * k + t]) * scale[j] - w), 0.5001f * scale[j] + 1e-30f)
                        << "row " << j << " at " << t;
                    most = std::max(most, std::abs(int(q[j * k + t])));
                }
                ASSERT_TRUE(scale[j] == 0.0f || most == 127) << "row " << j;
            }
            // Halves quantise as their floats do.
            std::vector<int8_t> fromHalves(n * k);
            std::vector<float> halfScale(n);
            Neural::quantizeRows(c.w.data(), n, k, fromHalves.data(), halfScale.data());
            for (size_t j = 3; j < n; ++j)
                ASSERT_TRUE(std::equal(q.begin() + long(j * k), q.begin() + long((j + 1) * k),
                                       fromHalves.begin() + long(j * k)) &&
                            scale[j] == halfScale[j])
                    << "row " << j;

            const auto [bias, start] = accumulation(m, n);
            std::vector<float> out(m * n, 99.0f), accumulated = start;
            const Neural::ByteRows rows{q.data(), scale.data()};
            Neural::matmulBytesTransposed(c.a.data(), rows, out.data(), m, n, k);
            Neural::matmulBytesTransposed(c.a.data(), rows, accumulated.data(), m, n, k, bias.data(), 0, 0,
                                          true);
            for (size_t i = 0; i < m; ++i)
                for (size_t j = 0; j < n; ++j) {
                    double e = 0, magnitude = 0;
                    for (size_t t = 0; t < k; ++t) {
                        const double w = double(q[j * k + t]) * double(scale[j]), x = c.a[i * k + t];
                        e += x * w;
                        magnitude += std::fabs(x * w);
                    }
                    if (j == 1 || j == 2) {
                        ASSERT_TRUE(std::isnan(out[i * n + j]) && std::isnan(accumulated[i * n + j]));
                        continue;
                    }
                    const double tolerance = 5e-7 * std::sqrt(double(k + 1)) * magnitude + 1e-30;
                    ASSERT_NEAR(out[i * n + j], e, tolerance) << "at " << i << "," << j;
                    ASSERT_NEAR(accumulated[i * n + j], e + bias[j] + start[i * n + j], tolerance + 1e-5)
                        << "at " << i << "," << j;
                }
            if (m > 8)
                continue;
            std::vector<float> single(n);
            // The same bits, or NaN where the row's weights are not all finite.
            const auto same = [](float got, float want) {
                return got == want || (std::isnan(got) && std::isnan(want));
            };
            for (size_t i = 0; i < m; ++i) {
                Neural::matmulBytesTransposed(c.a.data() + i * k, rows, single.data(), 1, n, k);
                for (size_t j = 0; j < n; ++j)
                    ASSERT_TRUE(same(single[j], out[i * n + j])) << "row " << i << " at " << j;
            }
            // The rows from the middle on as a second product run together with the first half.
            const size_t half = n / 2;
            std::vector<float> together(m * n);
            const Neural::ByteProduct products[] = {
                {rows, together.data(), half, nullptr},
                {{q.data() + half * k, scale.data() + half}, together.data() + m * half, n - half, nullptr}};
            Neural::matmulBytesTransposedTogether(c.a.data(), m, k, products, 2);
            for (size_t i = 0; i < m; ++i)
                for (size_t j = 0; j < n; ++j) {
                    const float got =
                        j < half ? together[i * half + j] : together[m * half + i * (n - half) + j - half];
                    ASSERT_TRUE(same(got, out[i * n + j])) << "row " << i << " at " << j;
                }
        }
    });
}

// Every finite half comes back from its float; between two neighbouring halves the midpoint goes
// to the even one and anything off it to the nearer one; past the largest half lies infinity. The
// array form (F16C on the wide paths) gives the scalar's bits.
TEST(WhisperHalfKernels, floatsRoundToTheNearestHalf) {
    std::vector<float> in;
    std::vector<uint16_t> want;
    const auto expect = [&](float f, uint16_t h) {
        in.push_back(f);
        want.push_back(h);
        in.push_back(-f);
        want.push_back(uint16_t(h | 0x8000));
    };
    for (uint32_t h = 0; h < 0x7c00; ++h) {
        const float here = Neural::halfToFloat(uint16_t(h));
        expect(here, uint16_t(h));
        const float next = h + 1 < 0x7c00 ? Neural::halfToFloat(uint16_t(h + 1)) : 65536.0f;
        const float middle = float((double(here) + double(next)) / 2); // exact: 12 significant bits
        const uint16_t even = (h & 1) ? uint16_t(h + 1) : uint16_t(h);
        expect(middle, even);
        expect(std::nextafter(middle, 0.0f), uint16_t(h));
        expect(std::nextafter(middle, INFINITY), uint16_t(h + 1));
    }
    expect(1e6f, 0x7c00);
    expect(INFINITY, 0x7c00);
    expect(1e-10f, 0);
    onEachKernelPath([&](Neural::HalfKernelPath) {
        std::vector<uint16_t> got(in.size());
        Neural::floatToHalf(in.data(), got.data(), in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(Neural::floatToHalf(in[i]), want[i]) << in[i];
            ASSERT_EQ(got[i], want[i]) << in[i];
        }
        const std::vector<float> notNumbers(9, NAN); // past the array form's blocks of eight
        std::vector<uint16_t> halves(notNumbers.size());
        Neural::floatToHalf(notNumbers.data(), halves.data(), halves.size());
        halves.push_back(Neural::floatToHalf(NAN));
        for (const uint16_t h : halves)
            EXPECT_TRUE((h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0) << h;
    });
}
