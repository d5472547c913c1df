#include "KernelPaths.h"
#include "SesviraKit/inference/neural/Attention.h"
#include "SesviraKit/inference/neural/Conversions.h"

#include <gtest/gtest.h>

#include <cmath>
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
    size_t groups, rows, keys, s, heads;
};

// Head widths 64 (the models') and odd ones (tails off the vectors of 8 and 16, a second column
// chunk past 64), key counts with tails off the passes of 8 and 16, one and four groups, several
// rows per group; the last five are large enough to be shared over the pool, the last three with
// the rows of an encoder (blocks of rows and a part short of the product kernel's tile, head widths
// of 64, 4 and 128, the last over keys past one pass of the kernel's depth).
const Shape kShapes[] = {{1, 1, 1, 64, 1},      {1, 1, 17, 37, 1},    {1, 3, 23, 111, 3},
                         {4, 1, 47, 128, 2},    {1, 2, 15, 80, 1},    {2, 4, 33, 95, 1},
                         {1, 1, 100, 21, 3},    {4, 1, 1500, 256, 4}, {1, 3, 1500, 640, 10},
                         {1, 300, 205, 128, 2}, {1, 133, 37, 12, 3},  {1, 125, 300, 256, 2}};

struct Case {
    Shape shape;
    std::vector<float> q, k, v;
    std::vector<double> out, scores;
};

template <typename T> void write(const std::filesystem::path& file, const std::vector<T>& data) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size() * sizeof(T)));
}

template <typename T> void read(const std::filesystem::path& file, std::vector<T>& data) {
    std::ifstream(file, std::ios::binary)
        .read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size() * sizeof(T)));
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("sesvira-attention-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::mt19937 rng(47);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<Case> result;
        std::string command = "OPENBLAS_NUM_THREADS=1 /usr/bin/python3 '" SESVIRA_SOURCE_DIR
                              "/tests/inference/neural/attention_reference.py' '" +
                              dir.string() + "'";
        for (size_t i = 0; i < std::size(kShapes); ++i) {
            const Shape& sh = kShapes[i];
            Case c{sh, {}, {}, {}, {}, {}};
            // Queries scaled as the models do, keys spread wider so that the softmax is peaked.
            const float scale = 1.0f / std::sqrt(float(sh.s / sh.heads));
            c.q.resize(sh.groups * sh.rows * sh.s);
            for (float& x : c.q)
                x = normal(rng) * scale;
            c.k.resize(sh.groups * sh.keys * sh.s);
            for (float& x : c.k)
                x = 2.0f * normal(rng);
            c.v.resize(c.k.size());
            for (float& x : c.v)
                x = normal(rng);
            write(dir / ("q_" + std::to_string(i) + ".f32"), c.q);
            write(dir / ("k_" + std::to_string(i) + ".f32"), c.k);
            write(dir / ("v_" + std::to_string(i) + ".f32"), c.v);
            command += " '" + std::to_string(sh.groups) + " " + std::to_string(sh.rows) + " " +
                       std::to_string(sh.keys) + " " + std::to_string(sh.s) + " " + std::to_string(sh.heads) +
                       "'";
            result.push_back(std::move(c));
        }
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        for (size_t i = 0; i < result.size(); ++i) {
            Case& c = result[i];
            const Shape& sh = c.shape;
            c.out.resize(sh.groups * sh.rows * sh.s);
            c.scores.resize(sh.groups * sh.heads * sh.rows * sh.keys);
            read(dir / ("out_" + std::to_string(i) + ".f64"), c.out);
            read(dir / ("scores_" + std::to_string(i) + ".f64"), c.scores);
        }
        std::filesystem::remove_all(dir);
        return result;
    }();
    return all;
}

struct Result {
    std::vector<float> out, scores;
};

Result run(const Case& c) {
    const Shape& sh = c.shape;
    Result r{std::vector<float>(sh.groups * sh.rows * sh.s, NAN),
             std::vector<float>(sh.groups * sh.heads * sh.rows * sh.keys, NAN)};
    std::vector<Neural::CachedAttention> groups;
    for (size_t g = 0; g < sh.groups; ++g)
        groups.push_back({c.q.data() + g * sh.rows * sh.s, c.k.data() + g * sh.keys * sh.s,
                          c.v.data() + g * sh.keys * sh.s, r.out.data() + g * sh.rows * sh.s, sh.rows,
                          r.scores.data() + g * sh.heads * sh.rows * sh.keys});
    Neural::attendCached(groups.data(), groups.size(), sh.keys, sh.s, sh.heads);
    return r;
}

std::string describe(const Shape& sh) {
    return std::to_string(sh.groups) + " groups × " + std::to_string(sh.rows) + " rows, " +
           std::to_string(sh.keys) + " keys, width " + std::to_string(sh.s) + ", " +
           std::to_string(sh.heads) + " heads";
}

} // namespace

// Scores and outputs against float64 sums: a key dropped, doubled or taken from the wrong head or
// group, or a column chunk mixed up, lies far outside float32 rounding.
TEST(CachedAttention, matchesNumPyOverOddSizes) {
    onEachKernelPath([](Neural::HalfKernelPath) {
        for (const Case& c : cases()) {
            const Shape& sh = c.shape;
            SCOPED_TRACE(describe(sh));
            const Result r = run(c);
            const size_t d = sh.s / sh.heads;
            for (size_t g = 0; g < sh.groups; ++g)
                for (size_t h = 0; h < sh.heads; ++h)
                    for (size_t i = 0; i < sh.rows; ++i)
                        for (size_t j = 0; j < sh.keys; ++j) {
                            double magnitude = 0;
                            for (size_t t = 0; t < d; ++t)
                                magnitude += std::fabs(c.q[(g * sh.rows + i) * sh.s + h * d + t]) *
                                             std::fabs(c.k[(g * sh.keys + j) * sh.s + h * d + t]);
                            const size_t at = ((g * sh.heads + h) * sh.rows + i) * sh.keys + j;
                            ASSERT_NEAR(r.scores[at], c.scores[at],
                                        5e-7 * std::sqrt(double(d + 1)) * magnitude)
                                << "group " << g << " head " << h << " row " << i << " key " << j;
                        }
            for (size_t at = 0; at < c.out.size(); ++at)
                ASSERT_NEAR(r.out[at], c.out[at], 2e-5 * (1.0 + std::fabs(c.out[at]))) << "output " << at;
        }
    });
}

// Attention of all rows over all keys, as the encoders run it, against the same float64 sums.
TEST(CachedAttention, allRowsOverAllKeysMatchNumPy) {
    onEachKernelPath([](Neural::HalfKernelPath) {
        for (const Case& c : cases()) {
            const Shape& sh = c.shape;
            if (sh.groups != 1)
                continue;
            SCOPED_TRACE(describe(sh));
            std::vector<float> out(sh.rows * sh.s, NAN);
            Neural::attendAll(c.q.data(), c.k.data(), c.v.data(), sh.rows, sh.keys, sh.s, sh.heads,
                              out.data());
            for (size_t at = 0; at < c.out.size(); ++at)
                ASSERT_NEAR(out[at], c.out[at], 2e-5 * (1.0 + std::fabs(c.out[at]))) << "output " << at;
        }
    });
}

// A group's rows come out the same alone as next to other groups: batched decoder steps must give
// what single ones give.
TEST(CachedAttention, groupsAloneEqualGroupsTogether) {
    onEachKernelPath([](Neural::HalfKernelPath) {
        for (const Case& c : cases()) {
            const Shape& sh = c.shape;
            if (sh.groups == 1)
                continue;
            const Result together = run(c);
            for (size_t g = 0; g < sh.groups; ++g) {
                std::vector<float> out(sh.rows * sh.s);
                const Neural::CachedAttention one{c.q.data() + g * sh.rows * sh.s,
                                                  c.k.data() + g * sh.keys * sh.s,
                                                  c.v.data() + g * sh.keys * sh.s, out.data(), sh.rows};
                Neural::attendCached(&one, 1, sh.keys, sh.s, sh.heads);
                for (size_t at = 0; at < out.size(); ++at)
                    ASSERT_EQ(out[at], together.out[g * sh.rows * sh.s + at])
                        << "group " << g << " output " << at;
            }
        }
    });
}

// Keys and values held as halves head after head give, bit for bit, what float caches holding
// the widened halves give in rows: on one task per head, with several groups, and over the pool.
TEST(CachedAttention, halfCachesEqualFloatCachesOfTheWidenedValues) {
    onEachKernelPath([](Neural::HalfKernelPath) {
        for (const Case& c : cases()) {
            const Shape& sh = c.shape;
            SCOPED_TRACE(describe(sh));
            const size_t d = sh.s / sh.heads, perGroup = sh.keys * sh.s;
            Case widened = c;
            std::vector<uint16_t> keyHalves(c.k.size()), valueHalves(c.v.size());
            for (size_t g = 0; g < sh.groups; ++g)
                for (size_t j = 0; j < sh.keys; ++j)
                    for (size_t h = 0; h < sh.heads; ++h) {
                        const size_t row = g * perGroup + j * sh.s + h * d;
                        const size_t head = g * perGroup + (h * sh.keys + j) * d;
                        Neural::floatToHalf(c.k.data() + row, keyHalves.data() + head, d);
                        Neural::floatToHalf(c.v.data() + row, valueHalves.data() + head, d);
                        Neural::halfToFloat(keyHalves.data() + head, widened.k.data() + row, d);
                        Neural::halfToFloat(valueHalves.data() + head, widened.v.data() + row, d);
                    }
            const Result want = run(widened);
            Result got{std::vector<float>(want.out.size(), NAN), std::vector<float>(want.scores.size(), NAN)};
            std::vector<Neural::CachedAttention> groups;
            for (size_t g = 0; g < sh.groups; ++g)
                groups.push_back({c.q.data() + g * sh.rows * sh.s, nullptr, nullptr,
                                  got.out.data() + g * sh.rows * sh.s, sh.rows,
                                  got.scores.data() + g * sh.heads * sh.rows * sh.keys, 0, true,
                                  keyHalves.data() + g * perGroup, valueHalves.data() + g * perGroup});
            Neural::attendCached(groups.data(), groups.size(), sh.keys, sh.s, sh.heads);
            for (size_t at = 0; at < want.out.size(); ++at)
                ASSERT_EQ(got.out[at], want.out[at]) << "output " << at;
            for (size_t at = 0; at < want.scores.size(); ++at)
                ASSERT_EQ(got.scores[at], want.scores[at]) << "score " << at;
        }
    });
}
