#include "SesviraKit/inference/neural/Kernels.h"
#include "KernelPaths.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"
#include "support/ReducedPrecision.h"
#include "support/ThreadCounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cblas.h>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

using namespace SesviraKit;

namespace {

std::vector<float> randomValues(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

// Weights of shapes with a short last panel (and depths not a multiple of sixteen, the packing's
// step) packed as halves and as floats, each beside the layout the kernels read, [panel][t][32]
// with zeros in the last panel's columns past the weights.
struct PackedPanels {
    QByteArray packed, expected;
};

template <typename T> QByteArray bytesOf(const T* values, size_t bytes) {
    return QByteArray(reinterpret_cast<const char*>(values), qsizetype(bytes));
}

std::vector<PackedPanels> packedPanelsWithTails() {
    std::vector<PackedPanels> out;
    for (const auto& [n, k] : {std::pair<size_t, size_t>{45, 37}, {32, 16}, {70, 1}, {777, 641}}) {
        const auto w = randomValues(n * k, 51);
        std::vector<uint16_t> halves(n * k);
        Neural::floatToHalf(w.data(), halves.data(), halves.size());
        const size_t values = (n + 31) / 32 * 32 * k;
        const auto panelled = [&](const auto& weights) {
            std::decay_t<decltype(weights)> panels(values);
            for (size_t j = 0; j < n; ++j)
                for (size_t t = 0; t < k; ++t)
                    panels[(j / 32 * k + t) * 32 + j % 32] = weights[j * k + t];
            return bytesOf(panels.data(), values * sizeof(panels[0]));
        };
        // The packing's buffer comes from the heap as it is: one filled with other bytes just freed
        // shows any element the packing leaves out.
        const auto afterJunk = [&](const auto& pack) {
            {
                std::vector<unsigned char> junk(values * sizeof(float), 0xa5);
                asm volatile("" : : "r"(junk.data()) : "memory");
            }
            return pack();
        };
        const Neural::PackedWeights fromHalves =
            afterJunk([&] { return Neural::PackedWeights::fromHalves(halves.data(), n, k); });
        out.push_back({bytesOf(fromHalves.halves(), fromHalves.bytes()), panelled(halves)});
        const Neural::PackedWeights fromFloats =
            afterJunk([&] { return Neural::PackedWeights::fromFloats(w.data(), n, k); });
        out.push_back({bytesOf(fromFloats.floats(), fromFloats.bytes()), panelled(w)});
    }
    return out;
}

} // namespace

TEST(NeuralKernels, packedPanelsHoldEveryWeightWhereTheKernelsReadIt) {
    for (const PackedPanels& panels : packedPanelsWithTails())
        EXPECT_TRUE(panels.packed == panels.expected) << panels.expected.size() << " bytes";
}

TEST(NeuralKernels, parallelForVisitsEveryIndexOnce) {
    for (size_t count : {size_t(1), size_t(7), size_t(1000), size_t(100003)}) {
        std::vector<std::atomic<int>> hits(count);
        Neural::parallelFor(count, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i)
                hits[i].fetch_add(1);
        });
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(hits[i].load(), 1) << count << " " << i;
    }
    // Nested calls run inline instead of deadlocking the pool.
    std::atomic<size_t> total{0};
    Neural::parallelFor(64, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
            Neural::parallelFor(100, [&](size_t nb, size_t ne) { total += ne - nb; });
    });
    EXPECT_EQ(total.load(), 6400u);
}

// Many callers at once, more than the pool has slots for jobs, each with a stream of small jobs
// (the slots are taken over again and again while workers still look at the last job), some of
// them from inside a running body: every index is visited once, and every job is cut into the
// same chunks whoever runs it, since products rely on fixed boundaries for equal results.
TEST(NeuralKernels, manyCallersOfSmallJobsEachVisitEveryIndexOnceInTheSameChunks) {
    const auto chunksOf = [](size_t count, size_t grain) {
        std::mutex mutex;
        std::vector<std::pair<size_t, size_t>> chunks;
        Neural::parallelFor(
            count,
            [&](size_t b, size_t e) {
                std::lock_guard lock(mutex);
                chunks.emplace_back(b, e);
            },
            grain);
        std::sort(chunks.begin(), chunks.end());
        return chunks;
    };
    struct Case {
        size_t count, grain;
    };
    const Case cases[] = {{2, 1}, {17, 1}, {100, 3}, {1000, 1}, {6144, 32}};
    std::vector<std::vector<std::pair<size_t, size_t>>> expected;
    for (const Case& c : cases) {
        expected.push_back(chunksOf(c.count, c.grain));
        size_t at = 0;
        for (const auto& [b, e] : expected.back()) {
            ASSERT_EQ(b, at) << c.count;
            ASSERT_GT(e, b) << c.count;
            at = e;
        }
        ASSERT_EQ(at, c.count);
    }
    std::atomic<int> faults{0};
    const auto caller = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        for (int round = 0; round < 300; ++round) {
            const size_t which = rng() % std::size(cases);
            if (chunksOf(cases[which].count, cases[which].grain) != expected[which])
                ++faults;
            std::vector<std::atomic<int>> hits(1 + rng() % 300);
            Neural::parallelFor(hits.size(), [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i)
                    hits[i].fetch_add(1);
                if (b == 0) // nested: runs inline
                    Neural::parallelFor(8, [&](size_t, size_t) {});
            });
            for (const auto& h : hits)
                if (h.load() != 1)
                    ++faults;
        }
    };
    std::vector<std::thread> callers;
    for (uint32_t i = 0; i < 40; ++i)
        callers.emplace_back(caller, i + 1);
    caller(99);
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(faults.load(), 0);
}

// A participant the system stops (here: the one running the first piece, which waits for all
// the others) holds only that piece: the rest of its share goes to the others.
TEST(NeuralKernels, aStoppedParticipantHoldsOnlyThePieceItRuns) {
    if (Neural::workerCount() < 2)
        GTEST_SKIP() << "one thread";
    for (size_t count : {size_t(40), size_t(1000)}) {
        std::atomic<size_t> others{0};
        std::atomic<bool> timedOut{false};
        Neural::parallelFor(count, [&](size_t b, size_t e) {
            if (b != 0) {
                others += e - b;
                return;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (others.load() != count - e && !timedOut)
                if (std::chrono::steady_clock::now() > deadline)
                    timedOut = true;
                else
                    std::this_thread::yield();
        });
        EXPECT_FALSE(timedOut.load()) << count;
    }
}

TEST(NeuralKernels, matrixProductsMatchNaiveSums) {
    struct Case {
        size_t m, n, k;
    };
    for (const Case c : {Case{1, 37, 19}, Case{5, 3, 64}, Case{33, 65, 17}}) {
        const auto a = randomValues(c.m * c.k, 1), b = randomValues(c.n * c.k, 2),
                   bias = randomValues(c.n, 3);
        std::vector<float> out(c.m * c.n, 5.0f), accumulated(c.m * c.n, 1.0f), plain(c.m * c.n);
        Neural::matmulTransposed(a.data(), b.data(), out.data(), c.m, c.n, c.k, bias.data());
        Neural::matmulTransposed(a.data(), b.data(), accumulated.data(), c.m, c.n, c.k, bias.data(), 0, 0, 0,
                                 true);
        // b read as [k × n] for the plain product.
        Neural::matmul(a.data(), b.data(), plain.data(), c.m, c.n, c.k);
        for (size_t i = 0; i < c.m; ++i) {
            for (size_t j = 0; j < c.n; ++j) {
                double dot = 0, dotPlain = 0;
                for (size_t t = 0; t < c.k; ++t) {
                    dot += double(a[i * c.k + t]) * b[j * c.k + t];
                    dotPlain += double(a[i * c.k + t]) * b[t * c.n + j];
                }
                EXPECT_NEAR(out[i * c.n + j], dot + bias[j], 1e-4);
                EXPECT_NEAR(accumulated[i * c.n + j], 1.0 + dot + bias[j], 1e-4);
                EXPECT_NEAR(plain[i * c.n + j], dotPlain, 1e-4);
            }
        }
    }
}

TEST(NeuralKernels, largeProductsSplitIntoTilesMatchNaiveSums) {
    // Big enough for the tiled path, with partial tiles at both edges.
    const size_t m = 301, n = 777, k = 641;
    const auto a = randomValues(m * k, 11), b = randomValues(n * k, 12), bias = randomValues(n, 13);
    std::vector<float> out(m * n), accumulated(m * n, 2.0f);
    Neural::matmulTransposed(a.data(), b.data(), out.data(), m, n, k, bias.data());
    Neural::matmulTransposed(a.data(), b.data(), accumulated.data(), m, n, k, nullptr, 0, 0, 0, true);
    std::mt19937 rng(14);
    for (int probe = 0; probe < 400; ++probe) {
        const size_t i = rng() % m, j = probe < 4 ? n - 1 - size_t(probe) : rng() % n;
        double dot = 0;
        for (size_t t = 0; t < k; ++t)
            dot += double(a[i * k + t]) * b[j * k + t];
        ASSERT_NEAR(out[i * n + j], dot + bias[j], 2e-3) << i << " " << j;
        ASSERT_NEAR(accumulated[i * n + j], 2.0 + dot, 2e-3) << i << " " << j;
    }
}

// Products called from inside the pool run on the calling thread, blocked and packed like the big
// ones: edges of every block size, depths over several blocks, more columns than one packed group.
TEST(NeuralKernels, productsInsideThePoolMatchNaiveSums) {
    struct Case {
        size_t m, n, k;
        bool accumulate;
    };
    const Case cases[] = {
        {13, 33, 7, false}, {200, 70, 300, true}, {25, 2100, 129, false}, {9, 31, 513, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m * 1000000 + c.n * 1000 + c.k);
        const auto a = randomValues(c.m * c.k, 21), b = randomValues(c.n * c.k, 22),
                   bias = randomValues(c.n, 23);
        std::vector<float> out(c.m * c.n, 3.0f);
        Neural::parallelFor(2, [&](size_t begin, size_t) {
            if (begin == 0)
                Neural::matmulTransposed(a.data(), b.data(), out.data(), c.m, c.n, c.k, bias.data(), 0, 0, 0,
                                         c.accumulate);
        });
        for (size_t i = 0; i < c.m; ++i)
            for (size_t j = 0; j < c.n; ++j) {
                double dot = c.accumulate ? 3.0 : 0.0;
                for (size_t t = 0; t < c.k; ++t)
                    dot += double(a[i * c.k + t]) * b[j * c.k + t];
                ASSERT_NEAR(out[i * c.n + j], dot + bias[j], 1e-3) << i << " " << j;
            }
    }
}

TEST(NeuralKernels, twoCallersSharingThePoolEachGetTheirOwnResults) {
    // A transcription and a language-model reply run on different threads but share the pool and
    // OpenBLAS's global thread count.
    const int blasThreads = openblas_get_num_threads();
    const size_t m = 300, n = 520, k = 1000; // tiled path
    const auto a = randomValues(m * k, 21), b = randomValues(n * k, 22);
    std::vector<float> expected(m * n), expectedSmall(4 * n);
    Neural::matmulTransposed(a.data(), b.data(), expected.data(), m, n, k);
    Neural::matmulTransposed(a.data(), b.data(), expectedSmall.data(), 4, n, k);
    std::atomic<int> faults{0};
    auto worker = [&](uint32_t seed) {
        std::vector<float> out(m * n), small(4 * n);
        for (int round = 0; round < 6; ++round) {
            Neural::matmulTransposed(a.data(), b.data(), out.data(), m, n, k);
            if (out != expected)
                ++faults;
            Neural::matmulTransposed(a.data(), b.data(), small.data(), 4, n, k);
            if (small != expectedSmall)
                ++faults;
            std::vector<std::atomic<int>> hits(20000 + seed);
            Neural::parallelFor(hits.size(), [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i)
                    hits[i].fetch_add(1);
            });
            for (const auto& h : hits)
                if (h.load() != 1)
                    ++faults;
        }
    };
    std::thread first(worker, 1), second(worker, 2);
    worker(3);
    first.join();
    second.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(openblas_get_num_threads(), blasThreads);
}

TEST(NeuralKernels, layerNormGeluAndSoftmax) {
    const size_t rows = 40, cols = 24;
    auto x = randomValues(rows * cols, 4, 3.0f);
    const auto gain = randomValues(cols, 5), shift = randomValues(cols, 6);
    std::vector<float> normed(x.size());
    Neural::layerNorm(x.data(), normed.data(), rows, cols, gain.data(), shift.data());
    for (size_t r = 0; r < rows; ++r) {
        double mean = 0, var = 0;
        for (size_t j = 0; j < cols; ++j)
            mean += x[r * cols + j];
        mean /= cols;
        for (size_t j = 0; j < cols; ++j)
            var += (x[r * cols + j] - mean) * (x[r * cols + j] - mean);
        var /= cols;
        for (size_t j = 0; j < cols; ++j)
            EXPECT_NEAR(normed[r * cols + j],
                        (x[r * cols + j] - mean) / std::sqrt(var + 1e-5) * gain[j] + shift[j], 1e-4);
    }

    std::vector<float> g = {-6.0f, -1.0f, -0.25f, 0.0f, 0.5f, 1.0f, 3.0f};
    const std::vector<double> expected = {-6.0 * 0.5 * std::erfc(6.0 / std::sqrt(2.0)),
                                          -0.158655253931,
                                          -0.100323418579,
                                          0.0,
                                          0.345731,
                                          0.841344746069,
                                          2.995950};
    Neural::gelu(g.data(), g.size());
    for (size_t i = 0; i < g.size(); ++i)
        EXPECT_NEAR(g[i], expected[i], 1e-5) << i;

    // Causal rows: row i keeps columns up to i + 2, the rest become 0. Wide rows with a spread of
    // values take the vectorised exponential.
    const size_t width = 45;
    auto s = randomValues(4 * width, 7, 20.0f);
    const auto original = s;
    Neural::softmaxRows(s.data(), 4, width, width, 30);
    for (size_t r = 0; r < 4; ++r) {
        const size_t keep = std::min<size_t>(width, r + 31);
        double maxValue = -1e30, sum = 0;
        for (size_t j = 0; j < keep; ++j)
            maxValue = std::max<double>(maxValue, original[r * width + j]);
        for (size_t j = 0; j < keep; ++j)
            sum += std::exp(original[r * width + j] - maxValue);
        for (size_t j = 0; j < width; ++j) {
            const double want = j < keep ? std::exp(original[r * width + j] - maxValue) / sum : 0.0;
            EXPECT_NEAR(s[r * width + j], want, 1e-6 + want * 1e-5) << r << " " << j;
        }
    }
}

// The softmax's exponentials and GELU on sixteen lanes give the bits of eight lanes: rows of
// whole groups of sixteen, of an extra group of eight and of a scalar tail, the softmax with and
// without a causal mask, with values far below each row's maximum (the exponential's floor) and
// GELU's inputs on both sides of zero, far out too.
TEST(NeuralKernels, softmaxAndGeluHaveTheSameBitsOnEveryKernelPath) {
    for (const size_t width : {5, 8, 16, 23, 40, 1500}) {
        SCOPED_TRACE(width);
        auto x = randomValues(6 * width, uint32_t(width), 3.0f);
        x[width / 2] = -200.0f;
        x[width / 3] = 30.0f;
        std::vector<std::vector<float>> results;
        onEachKernelPath([&](Neural::HalfKernelPath) {
            for (const long causal : {-1L, 3L}) {
                std::vector<float> s = x;
                Neural::softmaxRows(s.data(), 6, width, width, causal);
                results.push_back(std::move(s));
            }
            std::vector<float> g = x;
            Neural::gelu(g.data(), g.size());
            results.push_back(std::move(g));
        });
        ASSERT_GE(results.size(), 6u);
        for (size_t r = 3; r < results.size(); ++r)
            ASSERT_EQ(results[r], results[r % 3]) << "result " << r;
    }
}

TEST(NeuralKernels, halfToFloatCoversTheWholeRange) {
    struct Case {
        uint16_t half;
        float value;
    };
    for (const Case c : {Case{0x0000, 0.0f}, Case{0x3c00, 1.0f}, Case{0xc000, -2.0f}, Case{0x7bff, 65504.0f},
                         Case{0x0001, 5.9604645e-8f}, Case{0x03ff, 6.0975552e-5f}, Case{0x3555, 0.33325195f},
                         Case{0x7c00, INFINITY}, Case{0xfc00, -INFINITY}})
        EXPECT_EQ(Neural::halfToFloat(c.half), c.value) << std::hex << c.half;
    EXPECT_TRUE(std::isnan(Neural::halfToFloat(0x7e00)));
    EXPECT_TRUE(std::signbit(Neural::halfToFloat(0x8000)));
}

TEST(NeuralKernels, convolutionMatchesDirectSumForBothStrides) {
    const size_t frames = 11, in = 5, out = 7;
    const auto x = randomValues(frames * in, 8), w = randomValues(out * 3 * in, 9), b = randomValues(out, 10);
    for (size_t stride : {size_t(1), size_t(2)}) {
        const size_t outFrames = (frames - 1) / stride + 1;
        std::vector<float> y(outFrames * out);
        Neural::conv1dK3(x.data(), frames, in, w.data(), b.data(), out, stride, y.data());
        for (size_t t = 0; t < outFrames; ++t) {
            for (size_t o = 0; o < out; ++o) {
                double sum = b[o];
                for (size_t k = 0; k < 3; ++k) {
                    const long source = long(t * stride + k) - 1;
                    if (source < 0 || source >= long(frames))
                        continue;
                    for (size_t i = 0; i < in; ++i)
                        sum += double(w[(o * 3 + k) * in + i]) * x[size_t(source) * in + i];
                }
                EXPECT_NEAR(y[t * out + o], sum, 1e-4) << stride << " " << t << " " << o;
            }
        }
    }
}

// The shapes cover a stem (one input channel, summed directly), odd map sizes with both strides,
// 1×1 projections of both strides, a narrow map of many output channels whose tiles split the
// channels as well as the positions, and strided maps of 32 channels over more than one tile of
// positions (as the voice embedding's). The 3×3 convolutions of stride one also go through Winograd's form
// (partial tiles at odd edges, channel counts with and without a remainder of eight; output channels in
// panels of 64 and of 32 with tile counts that leave a remainder of the product's six or twelve
// rows).
TEST(NeuralKernels, twoDimensionalConvolutionMatchesDirectSum) {
    struct Case {
        size_t height, width, in, out, kernel, stride;
        bool residual, relu;
    };
    for (const Case c : {Case{13, 9, 1, 16, 3, 1, true, true}, Case{13, 9, 1, 8, 3, 2, false, true},
                         Case{13, 9, 1, 6, 3, 1, false, true}, Case{11, 7, 5, 8, 3, 2, true, true},
                         Case{11, 7, 5, 8, 3, 1, true, true}, Case{9, 9, 12, 10, 3, 1, false, false},
                         Case{9, 6, 4, 8, 1, 2, false, false}, Case{7, 5, 16, 128, 3, 1, true, false},
                         Case{40, 12, 3, 5, 5, 1, false, false}, Case{40, 20, 24, 16, 3, 1, true, true},
                         Case{19, 13, 44, 64, 3, 1, true, true}, Case{13, 11, 20, 96, 3, 1, true, true},
                         Case{41, 33, 32, 64, 3, 2, false, true}, Case{41, 33, 32, 64, 1, 2, false, false},
                         Case{23, 13, 24, 40, 1, 1, true, true}}) {
        const auto x = randomValues(c.height * c.width * c.in, 21);
        const auto w = randomValues(c.out * c.kernel * c.kernel * c.in, 22);
        const auto b = randomValues(c.out, 23);
        const size_t oh = Neural::conv2dOutput(c.height, c.kernel, c.stride);
        const size_t ow = Neural::conv2dOutput(c.width, c.kernel, c.stride);
        const auto r = randomValues(oh * ow * c.out, 24);
        const long pad = long(c.kernel / 2);
        std::vector<double> expected(oh * ow * c.out);
        for (size_t p = 0; p < oh * ow; ++p) {
            for (size_t o = 0; o < c.out; ++o) {
                double sum = b[o] + (c.residual ? r[p * c.out + o] : 0.0);
                for (size_t ky = 0; ky < c.kernel; ++ky) {
                    for (size_t kx = 0; kx < c.kernel; ++kx) {
                        const long sy = long((p / ow) * c.stride + ky) - pad;
                        const long sx = long((p % ow) * c.stride + kx) - pad;
                        if (sy < 0 || sx < 0 || sy >= long(c.height) || sx >= long(c.width))
                            continue;
                        for (size_t i = 0; i < c.in; ++i)
                            sum += double(w[((o * c.kernel + ky) * c.kernel + kx) * c.in + i]) *
                                   x[(size_t(sy) * c.width + size_t(sx)) * c.in + i];
                    }
                }
                expected[p * c.out + o] = c.relu ? std::max(sum, 0.0) : sum;
            }
        }
        const auto check = [&](const std::vector<float>& y, const char* form) {
            for (size_t i = 0; i < y.size(); ++i)
                ASSERT_NEAR(y[i], expected[i], 1e-4)
                    << form << " " << c.height << "x" << c.width << " k" << c.kernel << " s" << c.stride
                    << " at " << i / c.out << "," << i % c.out;
        };
        std::vector<float> y(oh * ow * c.out, NAN);
        Neural::conv2d(x.data(), c.height, c.width, c.in, w.data(), b.data(), c.out, c.kernel, c.stride,
                       y.data(), c.residual ? r.data() : nullptr, c.relu);
        check(y, "unfolded");
        if (c.kernel == 3 && c.stride == 1) {
            std::fill(y.begin(), y.end(), NAN);
            const std::vector<float> u = Neural::winogradWeights(w.data(), c.out, c.in);
            Neural::conv2dWinograd(x.data(), c.height, c.width, c.in, u.data(), b.data(), c.out, y.data(),
                                   c.residual ? r.data() : nullptr, c.relu);
            check(y, "Winograd");
        }
        // The same unfolded positions against reduced weights, on every kernel of each reduced
        // precision: a tap, stride, residual or edge taken wrongly is far beyond the products' bar.
        const std::vector<float> wanted(expected.begin(), expected.end());
        ReducedPrecision::onEachReducedPath([&](Neural::Precision precision) {
            const Neural::ReducedWeights reduced =
                Neural::ReducedWeights::fromFloats(w.data(), c.out, c.kernel * c.kernel * c.in, precision);
            std::fill(y.begin(), y.end(), NAN);
            Neural::conv2dReduced(x.data(), c.height, c.width, c.in, reduced, b.data(), c.out, c.kernel,
                                  c.stride, y.data(), c.residual ? r.data() : nullptr, c.relu);
            EXPECT_LT(ReducedPrecision::relativeError(y, wanted), ReducedPrecision::encoderBar(precision))
                << c.height << "x" << c.width << " k" << c.kernel << " s" << c.stride;
        });
    }
}

// Long runs take the vectorised GELU; the negative tail must keep its relative accuracy.
TEST(NeuralKernels, geluOverAWideRangeMatchesTheErrorFunction) {
    std::vector<float> g;
    for (int i = -4000; i <= 4000; ++i)
        g.push_back(float(i) * 0.0025f);
    const std::vector<float> x = g;
    Neural::gelu(g.data(), g.size());
    for (size_t i = 0; i < g.size(); ++i) {
        const double expected = 0.5 * double(x[i]) * std::erfc(-double(x[i]) / std::sqrt(2.0));
        EXPECT_NEAR(g[i], expected, 1e-6 + 1e-5 * std::fabs(expected)) << x[i];
    }
}

// The kernels of the speech and speaker networks cut their work by the pool's size (narrower
// column blocks, split output channels, more pieces than threads), never how an element is summed:
// the same bits on 1, 3 and 8 threads; the packed panels and the reduced products too.
TEST(NeuralKernels, DISABLED_resultsOnThisThreadCount) {
    if (!SesviraTest::isThreadCountChild())
        GTEST_SKIP() << "a child of resultsHaveTheSameBitsOnEveryThreadCount";
    QByteArray bytes;
    const auto append = [&](const std::vector<float>& values) {
        bytes.append(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * sizeof(float)));
    };
    const size_t n = 777, k = 641;
    const auto b = randomValues(n * k, 31), bias = randomValues(n, 32);
    std::vector<uint16_t> halves(n * k);
    Neural::floatToHalf(b.data(), halves.data(), halves.size());
    const Neural::PackedWeights packed = Neural::PackedWeights::fromHalves(halves.data(), n, k);
    const auto int8 = Neural::ReducedWeights::fromFloats(b.data(), n, k, Neural::Precision::Int8),
               bfloat16 = Neural::ReducedWeights::fromFloats(b.data(), n, k, Neural::Precision::BFloat16);
    for (size_t m : {size_t(3), size_t(9), size_t(301)}) {
        const auto a = randomValues(m * k, 33);
        std::vector<float> c(m * n);
        Neural::matmulTransposed(a.data(), b.data(), c.data(), m, n, k, bias.data());
        append(c);
        Neural::matmulHalfTransposed(a.data(), halves.data(), c.data(), m, n, k, bias.data());
        append(c);
        Neural::matmulPacked(a.data(), packed, c.data(), m, bias.data());
        append(c);
        for (const Neural::ReducedWeights* w : {&int8, &bfloat16}) {
            Neural::matmulReduced(a.data(), *w, c.data(), m, bias.data());
            append(c);
        }
    }
    {
        const size_t rows = 2, keys = 700, s = 256, heads = 4;
        const auto q = randomValues(rows * s, 34), key = randomValues(keys * s, 35),
                   value = randomValues(keys * s, 36);
        std::vector<float> out(rows * s);
        const Neural::CachedAttention group{q.data(), key.data(), value.data(), out.data(), rows};
        Neural::attendCached(&group, 1, keys, s, heads);
        append(out);
        std::vector<float> all(keys * s);
        Neural::attendAll(key.data(), key.data(), value.data(), keys, keys, s, heads, all.data());
        append(all);
    }
    {
        const size_t frames = 300, in = 64, out = 96;
        const auto x = randomValues(frames * in, 37), w = randomValues(out * 3 * in, 38),
                   bb = randomValues(out, 39);
        std::vector<float> y(((frames + 2 - 3) / 2 + 1) * out);
        Neural::conv1dK3(x.data(), frames, in, w.data(), bb.data(), out, 2, y.data());
        append(y);
    }
    {
        const size_t height = 12, width = 20, in = 32, out = 128;
        const auto x = randomValues(height * width * in, 40), w = randomValues(out * 9 * in, 41),
                   bb = randomValues(out, 42);
        for (size_t stride : {size_t(1), size_t(2)}) {
            std::vector<float> y(Neural::conv2dOutput(height, 3, stride) *
                                 Neural::conv2dOutput(width, 3, stride) * out);
            Neural::conv2d(x.data(), height, width, in, w.data(), bb.data(), out, 3, stride, y.data());
            append(y);
        }
        // 1×1 over twice the channels, split into more blocks on more threads.
        std::vector<float> pointwise(height * width * 2 * out);
        Neural::conv2d(x.data(), height, width, in, w.data(), nullptr, 2 * out, 1, 1, pointwise.data());
        append(pointwise);
        const std::vector<float> u = Neural::winogradWeights(w.data(), out, in);
        std::vector<float> y(height * width * out);
        Neural::conv2dWinograd(x.data(), height, width, in, u.data(), bb.data(), out, y.data());
        append(y);
    }
    for (const PackedPanels& panels : packedPanelsWithTails())
        bytes.append(panels.packed);
    SesviraTest::writeChildResults(bytes);
}

TEST(NeuralKernels, resultsHaveTheSameBitsOnEveryThreadCount) {
    const auto results = SesviraTest::resultsOnThreadCounts(
        QStringLiteral("NeuralKernels.DISABLED_resultsOnThisThreadCount"), {1, 3, 8});
    ASSERT_EQ(results.size(), 3u);
    ASSERT_FALSE(results[0].isEmpty());
    EXPECT_TRUE(results[1] == results[0]) << "3 threads";
    EXPECT_TRUE(results[2] == results[0]) << "8 threads";
}
