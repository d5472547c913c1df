#include "SesviraKit/inference/neural/Attention.h"
#include "SesviraKit/inference/neural/Conversions.h"
#include "SesviraKit/inference/neural/Processor.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"
#include "support/ReducedPrecision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace Neural = SesviraKit::Neural;

namespace {

// A layer's causal attention over a half cache: `position` positions cached before `rows` new ones.
struct Causal {
    size_t heads, kvHeads, hd, position, rows;
};

std::string describe(const Causal& c) {
    return std::to_string(c.heads) + "/" + std::to_string(c.kvHeads) + " heads of " + std::to_string(c.hd) +
           ", " + std::to_string(c.rows) + " rows after " + std::to_string(c.position);
}

struct CausalInputs {
    std::vector<float> query;
    std::vector<uint16_t> keys, values;
    size_t capacity;

    CausalInputs(const Causal& c, uint32_t seed)
        : capacity(c.position + c.rows + 3) {
        std::mt19937 random(seed);
        // Scores of a few units, as a trained model's: a peaked softmax with a long tail.
        std::normal_distribution<float> normal(0.0f, 1.0f);
        query.resize(c.rows * c.heads * c.hd);
        for (float& v : query)
            v = 2.0f * normal(random);
        std::vector<float> k(c.kvHeads * capacity * c.hd), v(k.size());
        for (size_t i = 0; i < k.size(); ++i) {
            k[i] = 2.0f * normal(random);
            v[i] = normal(random);
        }
        keys.resize(k.size());
        values.resize(v.size());
        Neural::floatToHalf(k.data(), keys.data(), k.size());
        Neural::floatToHalf(v.data(), values.data(), v.size());
    }

    std::vector<float> attend(const Causal& c, Neural::Precision precision) const {
        std::vector<float> out(query.size(), NAN);
        const float scale = 1.0f / std::sqrt(float(c.hd));
        if (precision == Neural::Precision::Float32)
            Neural::attendCausal(query.data(), out.data(), keys.data(), values.data(), capacity, c.position,
                                 c.rows, c.heads, c.kvHeads, c.hd, scale);
        else
            Neural::attendCausalReduced(query.data(), out.data(), keys.data(), values.data(), capacity,
                                        c.position, c.rows, c.heads, c.kvHeads, c.hd, scale, precision);
        return out;
    }
};

} // namespace

// A prompt's block in bfloat16 against float32 attention over the same half cache, on every kernel:
// from position 0 and at depth, across blocks of the cache, with rows left over from the tiles, query
// groups of one to four and heads of sixteen to 128. bfloat16 keeps 8 bits of each query, key,
// probability and value and every product is summed in float32, so each output is off by a few
// tenths of a percent; the encoders' bar of 1 % holds.
TEST(CausalAttention, bfloat16BlocksStayWithinTheBarOfFloat32) {
    const Causal cases[] = {
        {4, 2, 32, 0, 300},  {8, 2, 128, 700, 37},  {2, 2, 16, 250, 9},
        {4, 1, 64, 511, 64}, {32, 8, 128, 1000, 8},
    };
    ReducedPrecision::onEachKernelOf(Neural::Precision::BFloat16, [&](Neural::ReducedKernel kernel) {
        SCOPED_TRACE(kernel == Neural::ReducedKernel::Plain ? "plain kernels" : "AVX-512 BF16");
        for (const Causal& c : cases) {
            SCOPED_TRACE(describe(c));
            const CausalInputs in(c, uint32_t(c.position + c.rows));
            const auto want = in.attend(c, Neural::Precision::Float32);
            const auto got = in.attend(c, Neural::Precision::BFloat16);
            const double error = ReducedPrecision::relativeError(got, want);
            EXPECT_LT(error, 0.01);
            // Rounded, not lost: an error of zero would mean the float32 path ran.
            EXPECT_GT(error, 1e-5);
        }
    });
}

// A prompt's block in int16 against float32 attention over the same half cache, as the bfloat16 test
// above, on every kernel: int16 keeps about 12 bits of each query and key (its largest 4095 at 128
// dimensions, so that a score's sum fits int32) and 13 of each value and probability, so the
// outputs are off by 0.03–0.08 % (bfloat16's by 0.5–0.6 %); the bar is a fifth of bfloat16's. The
// kernels sum the same integers and scale them in the same order: AVX-VNNI's and AVX2's bits are the
// same, the plain C++'s differ only where its exponentials and its merge of the blocks round apart
// from theirs. And the largest magnitudes everywhere (constant rows, every product the largest the
// levels allow) stay inside int32: an overflow there would be off by far more. Runs of
// probabilities too small for a step, and a damaged cache, are handled as float32 handles them.
TEST(CausalAttention, int16BlocksStayWithinTheBarOfFloat32OnEveryKernel) {
    const Causal cases[] = {
        {4, 2, 32, 0, 300},  {8, 2, 128, 700, 37},  {2, 2, 16, 250, 9},
        {4, 1, 64, 511, 64}, {32, 8, 128, 1000, 8}, {4, 2, 128, 3000, 70},
    };
    // The 256-bit kernels' limits (the paths of a laptop), so that the float32 steps around the
    // products (the exponentials, the merge) are the same code on every kernel.
    std::vector<std::vector<float>> first;
    std::vector<Neural::ReducedKernel> seen;
    for (const Neural::KernelLimit limit :
         {Neural::KernelLimit::AvxVnni, Neural::KernelLimit::Avx2, Neural::KernelLimit::Plain}) {
        Neural::setKernelLimit(limit);
        const Neural::ReducedKernel kernel = Neural::activeReducedKernel(Neural::Precision::Int16);
        if (std::find(seen.begin(), seen.end(), kernel) != seen.end())
            continue;
        seen.push_back(kernel);
        SCOPED_TRACE(kernel == Neural::ReducedKernel::Plain
                         ? "plain kernels"
                         : Neural::precisionKernel(Neural::Precision::Int16));
        const bool reference = first.empty();
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Causal& c = cases[i];
            SCOPED_TRACE(describe(c));
            const CausalInputs in(c, uint32_t(c.position + c.rows));
            const auto want = in.attend(c, Neural::Precision::Float32);
            const auto got = in.attend(c, Neural::Precision::Int16);
            const double error = ReducedPrecision::relativeError(got, want);
            EXPECT_LT(error, 0.002);
            EXPECT_GT(error, 1e-7) << "the float32 path ran";
            if (reference) {
                first.push_back(got);
            } else if (kernel != Neural::ReducedKernel::Plain) {
                EXPECT_EQ(std::memcmp(got.data(), first[i].data(), got.size() * sizeof(float)), 0)
                    << "other bits than the first kernel's";
            } else { // the same integers; only the exponentials and the merge round apart
                EXPECT_LT(ReducedPrecision::relativeError(got, first[i]), 1e-6);
            }
        }
        for (const size_t hd : {16, 64, 128}) {
            const Causal c{4, 2, hd, 600, 40};
            SCOPED_TRACE("the largest levels, " + describe(c));
            // Every value and probability alike: each run's products the largest they can be.
            CausalInputs flat(c, 3);
            std::fill(flat.query.begin(), flat.query.end(), 1.5f);
            std::fill(flat.keys.begin(), flat.keys.end(), Neural::floatToHalf(-0.75f));
            std::fill(flat.values.begin(), flat.values.end(), Neural::floatToHalf(2.0f));
            EXPECT_LT(ReducedPrecision::relativeError(flat.attend(c, Neural::Precision::Int16),
                                                      flat.attend(c, Neural::Precision::Float32)),
                      1e-4);
            // Keys of both signs at the largest level, values of their sign: the positive scores (a
            // sum of hd largest products) win, and a sum past int32 would turn them negative.
            CausalInputs signs(c, 4);
            std::fill(signs.query.begin(), signs.query.end(), 1.5f);
            for (size_t i = 0; i < signs.keys.size(); ++i) {
                const bool even = i / hd % 2 == 0;
                signs.keys[i] = Neural::floatToHalf(even ? 0.75f : -0.75f);
                signs.values[i] = Neural::floatToHalf(even ? 2.0f : -2.0f);
            }
            EXPECT_LT(ReducedPrecision::relativeError(signs.attend(c, Neural::Precision::Int16),
                                                      signs.attend(c, Neural::Precision::Float32)),
                      1e-4);
            // One position far above the rest: every run without it holds probabilities near the
            // exponential's least (~1e-38), too small for a finite step; they count as zeros.
            CausalInputs peak(c, 5);
            std::fill(peak.query.begin(), peak.query.end(), 2.5f);
            std::fill(peak.keys.begin(), peak.keys.end(), uint16_t(0));
            for (size_t h = 0; h < c.kvHeads; ++h)
                std::fill_n(peak.keys.begin() + long(h * peak.capacity * hd), hd, Neural::floatToHalf(8.0f));
            EXPECT_LT(ReducedPrecision::relativeError(peak.attend(c, Neural::Precision::Int16),
                                                      peak.attend(c, Neural::Precision::Float32)),
                      1e-3);
        }
        {
            // A damaged cache, a NaN key of the first key/value head and an infinite value of the
            // second (under the sanitizers too): every row that sees the infinite value is not
            // finite (its head's whole row; float32 has it in one dimension), no row takes a
            // finite wrong value from it, and the heads of the intact key/value heads keep their
            // float32 results within the bar.
            const Causal c{8, 4, 64, 300, 40};
            SCOPED_TRACE("damaged, " + describe(c));
            CausalInputs in(c, 6);
            in.keys[(0 * in.capacity + 310) * c.hd + 5] = 0x7e00;
            in.values[(1 * in.capacity + 320) * c.hd + 7] = 0x7c00;
            const auto want = in.attend(c, Neural::Precision::Float32);
            const auto got = in.attend(c, Neural::Precision::Int16);
            std::vector<float> wantIntact, gotIntact;
            size_t finite = 0;
            for (size_t t = 0; t < c.rows; ++t)
                for (size_t h = 0; h < c.heads; ++h) {
                    const size_t kv = h / (c.heads / c.kvHeads), at = (t * c.heads + h) * c.hd;
                    for (size_t d = 0; d < c.hd; ++d) {
                        if (kv == 1 && c.position + t >= 320)
                            finite += std::isfinite(got[at + d]);
                        if (kv >= 2) {
                            wantIntact.push_back(want[at + d]);
                            gotIntact.push_back(got[at + d]);
                        }
                    }
                }
            EXPECT_EQ(finite, 0u);
            EXPECT_LT(ReducedPrecision::relativeError(gotIntact, wantIntact), 0.001);
        }
    }
    Neural::setKernelLimit(Neural::KernelLimit::None);
}

// Single steps and chunks of fewer than eight rows stay float32, bit for bit (a decode step reads
// each key once: its time is the memory's), and so does a block asked for in float32.
TEST(CausalAttention, stepsAndFloat32BlocksKeepTheFloat32Bits) {
    const Causal cases[] = {{8, 2, 128, 900, 1}, {4, 2, 32, 255, 7}, {8, 2, 128, 300, 40}};
    for (const Causal& c : cases) {
        SCOPED_TRACE(describe(c));
        const CausalInputs in(c, 5);
        const auto want = in.attend(c, Neural::Precision::Float32);
        for (const Neural::Precision asked :
             c.rows < 8 ? std::vector{Neural::Precision::BFloat16, Neural::Precision::Int16}
                        : std::vector{Neural::Precision::Float32}) {
            SCOPED_TRACE(Neural::precisionName(asked));
            std::vector<float> got(want.size());
            Neural::attendCausalReduced(in.query.data(), got.data(), in.keys.data(), in.values.data(),
                                        in.capacity, c.position, c.rows, c.heads, c.kvHeads, c.hd,
                                        1.0f / std::sqrt(float(c.hd)), asked);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
        }
    }
}

// A block of new positions gives each of them, bit for bit, what it gets as a step of its own (a
// prompt read in blocks must equal one read token by token), under every kernel limit: the AVX2
// score tiles of one to four rows against one to four keys all sum as a single row's product does.
// Query groups of one to four (a step's rows, and the rows a block's tiles of four leave over), key
// counts off the tiles and across blocks of the cache, heads of 128 and 64 and of 40 and 20 (off
// the kernels 16 and 8 wide), from position 0 and at depth.
TEST(CausalAttention, aBlockGivesEveryPositionTheBitsOfItsOwnStep) {
    const Causal cases[] = {{4, 4, 128, 300, 37},  {4, 2, 64, 255, 21}, {6, 2, 40, 700, 19},
                            {8, 2, 128, 1000, 40}, {4, 2, 20, 5, 30},   {8, 2, 128, 0, 9}};
    for (const Neural::KernelLimit limit :
         {Neural::KernelLimit::None, Neural::KernelLimit::Avx2, Neural::KernelLimit::Plain}) {
        Neural::setKernelLimit(limit);
        SCOPED_TRACE(limit == Neural::KernelLimit::None   ? "no kernel limit"
                     : limit == Neural::KernelLimit::Avx2 ? "AVX2 at most"
                                                          : "plain C++");
        for (const Causal& c : cases) {
            SCOPED_TRACE(describe(c));
            const CausalInputs in(c, uint32_t(c.hd + c.rows));
            const auto block = in.attend(c, Neural::Precision::Float32);
            const size_t width = c.heads * c.hd;
            std::vector<float> step(width);
            size_t mismatches = 0;
            for (size_t t = 0; t < c.rows; ++t) {
                Neural::attendCausal(in.query.data() + t * width, step.data(), in.keys.data(),
                                     in.values.data(), in.capacity, c.position + t, 1, c.heads, c.kvHeads,
                                     c.hd, 1.0f / std::sqrt(float(c.hd)));
                mismatches += std::memcmp(step.data(), block.data() + t * width, width * sizeof(float)) != 0;
            }
            EXPECT_EQ(mismatches, 0u);
        }
    }
    Neural::setKernelLimit(Neural::KernelLimit::None);
}
