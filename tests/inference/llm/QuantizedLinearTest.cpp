#include "SesviraKit/inference/llm/QuantizedLinear.h"
#include "SesviraKit/inference/neural/Processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

using namespace SesviraKit;

namespace {

uint16_t bf16(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return uint16_t(bits >> 16);
}

// A random 4-bit (or 8-bit) layer in the MLX layout, with its weights dequantised by hand.
struct Layer {
    std::vector<uint32_t> packed;
    std::vector<uint16_t> scales, biases;
    std::vector<float> dequantised;
    QuantizedLinear linear;

    Layer(int64_t out, int64_t in, int bits, uint32_t seed) {
        std::mt19937 rng(seed);
        const int64_t groups = in / 64, perWord = 32 / bits;
        packed.assign(size_t(out * in / perWord), 0);
        scales.resize(size_t(out * groups));
        biases.resize(size_t(out * groups));
        dequantised.resize(size_t(out * in));
        for (int64_t r = 0; r < out; ++r)
            for (int64_t g = 0; g < groups; ++g) {
                const uint16_t s = bf16(0.01f + 0.02f * float(rng() % 100) / 100.0f),
                               b = bf16(-0.1f * float(rng() % 10) / 10.0f);
                scales[size_t(r * groups + g)] = s;
                biases[size_t(r * groups + g)] = b;
                uint32_t sb = uint32_t(s) << 16, bb = uint32_t(b) << 16;
                float sf, bf;
                std::memcpy(&sf, &sb, 4);
                std::memcpy(&bf, &bb, 4);
                for (int64_t k = g * 64; k < g * 64 + 64; ++k) {
                    const uint32_t q = rng() % (1u << bits);
                    packed[size_t((r * in + k) / perWord)] |= q << (bits * ((r * in + k) % perWord));
                    dequantised[size_t(r * in + k)] = sf * float(q) + bf;
                }
            }
        linear.out = out;
        linear.in = in;
        linear.bits = bits;
        linear.weight = packed.data();
        linear.scales = scales.data();
        linear.biases = biases.data();
    }
};

// body() once for each byte dot-product kernel this processor runs (AVX-512 VNNI, AVX-VNNI, AVX2),
// under the kernel limit that selects it.
template <typename Body> void onEachKernel(Body body) {
    std::vector<std::string> seen;
    for (const Neural::KernelLimit limit :
         {Neural::KernelLimit::None, Neural::KernelLimit::AvxVnni, Neural::KernelLimit::Avx2}) {
        Neural::setKernelLimit(limit);
        const std::string name = quantizedKernelName();
        if (name == "float32" || std::find(seen.begin(), seen.end(), name) != seen.end())
            continue;
        seen.push_back(name);
        SCOPED_TRACE(name);
        body();
    }
    Neural::setKernelLimit(Neural::KernelLimit::None);
}

} // namespace

TEST(LanguageModelKernels, quantizedProductsMatchTheDequantisedWeights) {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    onEachKernel([&] {
        for (const auto& [out, in, bits, tokens] : std::vector<std::tuple<int64_t, int64_t, int, size_t>>{
                 {37, 128, 4, 1}, {64, 256, 4, 7}, {5, 64, 8, 3}, {130, 192, 4, 13}, {20, 1088, 4, 9}}) {
            Layer layer(out, in, bits, uint32_t(out + in));
            std::vector<float> x(tokens * size_t(in));
            for (float& v : x)
                v = normal(rng);
            std::vector<float> exact(tokens * size_t(out)), fast(tokens * size_t(out));
            layer.linear.apply(x.data(), tokens, exact.data(), false);
            layer.linear.apply(x.data(), tokens, fast.data(), true);
            double worst = 0, scale = 0;
            for (size_t t = 0; t < tokens; ++t)
                for (int64_t j = 0; j < out; ++j) {
                    double dot = 0, magnitude = 0;
                    for (int64_t i = 0; i < in; ++i) {
                        dot += double(layer.dequantised[size_t(j * in + i)]) * x[t * size_t(in) + size_t(i)];
                        magnitude += std::abs(double(layer.dequantised[size_t(j * in + i)]) *
                                              x[t * size_t(in) + size_t(i)]);
                    }
                    EXPECT_NEAR(exact[t * size_t(out) + size_t(j)], dot, 1e-4 * (1 + magnitude));
                    worst = std::max(worst, std::abs(fast[t * size_t(out) + size_t(j)] - dot));
                    scale = std::max(scale, magnitude);
                }
            // int8 activations: a few parts in a thousand of the summed magnitudes.
            EXPECT_LT(worst, 5e-3 * scale)
                << quantizedKernelName() << " " << out << "×" << in << " " << bits << " bits";
        }
    });
}

// On every kernel the interleaved copy gives the original layout's results bit for bit (one token,
// a few and many, a product of several layers at once), its rows dequantise as before, and expert
// views of it read their own rows.
TEST(LanguageModelKernels, interleavedWeightsGiveTheSameResults) {
    onEachKernel([] {
        std::mt19937 rng(9);
        std::normal_distribution<float> normal;
        for (const auto& [out, in, view] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
                 {32, 64, 16}, {48, 1088, 48}, {64, 2560, 32}}) {
            Layer layer(out, in, 4, uint32_t(out * 7 + in));
            QuantizedLinear interleaved = layer.linear;
            ASSERT_TRUE(interleaved.interleave(view, false));
            EXPECT_FALSE(QuantizedLinear(layer.linear).interleave(view + 8, false));
            for (size_t tokens : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(19)}) {
                std::vector<float> x(tokens * size_t(in));
                for (float& v : x)
                    v = normal(rng);
                std::vector<float> original(tokens * size_t(out)), fast(tokens * size_t(out));
                layer.linear.apply(x.data(), tokens, original.data(), true);
                interleaved.apply(x.data(), tokens, fast.data(), true);
                EXPECT_EQ(std::memcmp(original.data(), fast.data(), original.size() * sizeof(float)), 0)
                    << out << "×" << in << ", " << tokens << " tokens";
                // Each token alone gets what it gets among the others.
                std::vector<float> alone(static_cast<size_t>(out));
                interleaved.apply(x.data() + (tokens - 1) * size_t(in), 1, alone.data(), true);
                EXPECT_EQ(std::memcmp(alone.data(), fast.data() + (tokens - 1) * size_t(out),
                                      alone.size() * sizeof(float)),
                          0);
            }
            std::vector<float> a(static_cast<size_t>(in)), b(static_cast<size_t>(in));
            for (int64_t row : {int64_t(0), int64_t(17), out - 1}) {
                layer.linear.dequantizeRow(row, a.data());
                interleaved.dequantizeRow(row, b.data());
                EXPECT_EQ(a, b) << "row " << row;
            }
            const QuantizedLinear half = layer.linear.rows(out - view, view),
                                  interleavedHalf = interleaved.rows(out - view, view);
            std::vector<float> x(3 * size_t(in)), y1(3 * size_t(view)), y2(3 * size_t(view));
            for (float& v : x)
                v = normal(rng);
            half.apply(x.data(), 3, y1.data(), true);
            interleavedHalf.apply(x.data(), 3, y2.data(), true);
            EXPECT_EQ(y1, y2);
            // The reference path reads the interleaved layout too.
            half.apply(x.data(), 3, y1.data(), false);
            interleavedHalf.apply(x.data(), 3, y2.data(), false);
            EXPECT_EQ(y1, y2);
        }
    });
}

// The quantised activations' arrays are kept from product to product: a product gets the same
// results bit for bit whichever larger or smaller products ran before it on the thread, alone or
// together with another layer.
TEST(LanguageModelKernels, productsDoNotDependOnTheProductsBeforeThem) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    Layer wide(48, 1088, 4, 3), narrow(32, 128, 4, 4);
    struct Case {
        const Layer* layer;
        size_t tokens;
    };
    const std::vector<Case> cases{{&wide, 19}, {&narrow, 2}, {&wide, 1}, {&narrow, 40}, {&wide, 5}};
    std::vector<std::vector<float>> inputs;
    for (const Case& c : cases) {
        inputs.emplace_back(c.tokens * size_t(c.layer->linear.in));
        for (float& v : inputs.back())
            v = normal(rng);
    }
    onEachKernel([&] {
        const auto run = [&](size_t i) {
            const QuantizedLinear& w = cases[i].layer->linear;
            std::vector<float> y(cases[i].tokens * size_t(w.out)), twice(y.size());
            QuantizedLinear::applyTogether({{&w, y.data()}, {&w, twice.data()}}, inputs[i].data(),
                                           cases[i].tokens, true);
            EXPECT_EQ(y, twice);
            return y;
        };
        std::vector<std::vector<float>> forward, backward(cases.size());
        for (size_t i = 0; i < cases.size(); ++i)
            forward.push_back(run(i));
        for (size_t i = cases.size(); i-- > 0;)
            backward[i] = run(i);
        for (size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(std::memcmp(forward[i].data(), backward[i].data(), forward[i].size() * sizeof(float)),
                      0)
                << quantizedKernelName() << ", case " << i;
    });
}

// Activations that are not finite (a damaged model) make the products of their token NaN, which
// the check of the logits reports, and nothing undefined happens on the way (the tools/test
// --sanitize run checks); values too small for an int8 scale count as 0. Other tokens keep their
// results.
TEST(LanguageModelKernels, activationsThatAreNotFiniteGiveNaNWithoutOverflow) {
    const int64_t out = 16, in = 128;
    Layer layer(out, in, 4, 77);
    std::vector<float> x(5 * size_t(in), 0.5f);
    x[1 * size_t(in) + 5] = std::nanf("");
    x[2 * size_t(in) + 70] = INFINITY;
    for (int64_t i = 0; i < in; ++i) {
        x[3 * size_t(in) + size_t(i)] = (i % 2 ? 1 : -1) * 1e-40f; // below any int8 scale
        x[4 * size_t(in) + size_t(i)] = (i % 3 ? 1 : -1) * 3e38f;  // finite, but their sum is not
    }
    onEachKernel([&] {
        std::vector<float> exact(5 * size_t(out)), fast(5 * size_t(out));
        layer.linear.apply(x.data(), 5, exact.data(), false);
        layer.linear.apply(x.data(), 5, fast.data(), true);
        for (int64_t j = 0; j < out; ++j) {
            EXPECT_NEAR(fast[size_t(j)], exact[size_t(j)], 1e-2) << quantizedKernelName();
            EXPECT_TRUE(std::isnan(fast[1 * size_t(out) + size_t(j)])) << quantizedKernelName();
            EXPECT_TRUE(std::isnan(fast[2 * size_t(out) + size_t(j)])) << quantizedKernelName();
            EXPECT_NEAR(fast[3 * size_t(out) + size_t(j)], 0.0f, 1e-30f) << quantizedKernelName();
            EXPECT_FALSE(std::isfinite(fast[4 * size_t(out) + size_t(j)])) << quantizedKernelName();
        }
    });
}

// Every kernel sums a row's groups in one order whatever the number of tokens and the layout (the
// decode kernels read the weights as they lie or interleaved, the prompt's kernels from panels), so
// a token alone, among two or three, or among many gets the same bits; and the 256-bit kernels give
// the bits of the kernel the processor has (AVX-512 VNNI or AVX-VNNI), whose integer sums and float
// steps they share.
TEST(LanguageModelKernels, aTokenGetsTheSameBitsAloneAmongOthersAndOnEveryKernel) {
    std::mt19937 rng(13);
    std::normal_distribution<float> normal;
    for (const auto& [out, in] : std::vector<std::pair<int64_t, int64_t>>{
             {37, 128}, {20, 1088}, {64, 2560}, {13, 576}, {48, 1088}, {32, 64}}) {
        Layer layer(out, in, 4, uint32_t(out * 3 + in));
        QuantizedLinear interleaved = layer.linear;
        const bool blocks = interleaved.interleave(out, false);
        EXPECT_EQ(blocks, out % 16 == 0) << out << "×" << in;
        const size_t tokens = 19;
        std::vector<float> x(tokens * size_t(in));
        for (float& v : x)
            v = normal(rng);
        std::vector<std::vector<float>> results;
        onEachKernel([&] {
            for (const QuantizedLinear* w : {&layer.linear, &interleaved}) {
                if (w == &interleaved && !blocks)
                    continue;
                SCOPED_TRACE(w == &interleaved ? "interleaved" : "as stored");
                std::vector<float> all(tokens * size_t(out));
                w->apply(x.data(), tokens, all.data(), true);
                for (size_t count : {size_t(1), size_t(2), size_t(3), size_t(5)})
                    for (size_t t0 = 0; t0 + count <= tokens; t0 += count) {
                        std::vector<float> some(count * size_t(out));
                        w->apply(x.data() + t0 * size_t(in), count, some.data(), true);
                        EXPECT_EQ(std::memcmp(some.data(), all.data() + t0 * size_t(out),
                                              some.size() * sizeof(float)),
                                  0)
                            << out << "×" << in << ", tokens " << t0 << "+" << count;
                    }
                results.push_back(all);
            }
        });
        for (size_t i = 1; i < results.size(); ++i)
            EXPECT_EQ(std::memcmp(results[0].data(), results[i].data(), results[0].size() * sizeof(float)), 0)
                << "result " << i << " beside the first, " << out << "×" << in;
    }
}
