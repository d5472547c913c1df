#include "support/ReducedPrecision.h"
#include "support/ThreadCounts.h"
#include "support/TinyModels.h"

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/inference/llm/LanguageModel.h"
#include "SesviraKit/inference/llm/LanguageModelRuntime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace SesviraKit;

namespace {

const char* const architectures[] = {"qwen3", "llama", "ministral3", "qwen3_moe"};

struct Deviation {
    double maxAbs = 0, meanAbs = 0, referenceRms = 0;
};

Deviation compare(const std::vector<float>& logits, const TinyModels::Reference& ref, size_t vocab) {
    Deviation d;
    double squares = 0;
    size_t count = 0;
    for (size_t t = 0; t < ref.logits.size(); ++t)
        for (size_t j = 0; j < vocab; ++j) {
            const double delta = std::abs(double(logits[t * vocab + j]) - ref.logits[t][j]);
            d.maxAbs = std::max(d.maxAbs, delta);
            d.meanAbs += delta;
            squares += ref.logits[t][j] * ref.logits[t][j];
            ++count;
        }
    d.referenceRms = std::sqrt(squares / double(count));
    d.meanAbs /= double(count);
    return d;
}

std::vector<int32_t> greedy(const std::shared_ptr<const LanguageModel>& model,
                            const std::vector<int32_t>& prompt, int count) {
    LanguageModelSession session(model);
    GenerationParameters p;
    p.temperature = 0;
    p.maxTokens = count;
    std::vector<int32_t> out;
    generateTokens(
        session, prompt, p, {}, [&](int32_t t) { out.push_back(t); }, nullptr);
    return out;
}

std::vector<int32_t> randomPrompt(size_t length, size_t vocab, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int32_t> prompt(length);
    for (int32_t& t : prompt)
        t = int32_t(random() % vocab);
    return prompt;
}

// A reduced attention against float32 attention on the kernels of the moment, after `prompt`
// (models [fast path, reference]): the last position's logits within `bar` with float32 products,
// within that of the fast path's own distance from float32 on the fast path, the greedy tokens of
// both kept. `reducedRan`: an error of zero would mean the float32 path ran.
void expectAttentionKeepsFloat32(const std::shared_ptr<const LanguageModel> (&exact)[2],
                                 const std::shared_ptr<const LanguageModel> (&reduced)[2],
                                 const std::vector<int32_t>& prompt, double bar, bool reducedRan) {
    const auto last = [&](const std::shared_ptr<const LanguageModel>& model) {
        LanguageModelSession session(model);
        return session.forward(prompt, false);
    };
    const auto top = [](const std::vector<float>& logits) {
        return std::max_element(logits.begin(), logits.end()) - logits.begin();
    };
    const auto truth = last(exact[true]), reducedExact = last(reduced[true]);
    const auto fast = last(exact[false]), reducedFast = last(reduced[false]);
    const double error = ReducedPrecision::relativeError(reducedExact, truth);
    EXPECT_LT(error, bar);
    if (reducedRan) {
        EXPECT_GT(error, 0.0) << "the float32 path ran";
    }
    EXPECT_LT(ReducedPrecision::relativeError(reducedFast, truth),
              ReducedPrecision::relativeError(fast, truth) + bar);
    EXPECT_EQ(top(reducedExact), top(truth));
    EXPECT_EQ(top(reducedFast), top(fast));
    EXPECT_EQ(greedy(reduced[true], prompt, 6), greedy(exact[true], prompt, 6));
    EXPECT_EQ(greedy(reduced[false], prompt, 6), greedy(exact[false], prompt, 6));
}

} // namespace

TEST(LanguageModel, everyArchitectureMatchesTheNumPyReference) {
    for (const char* name : architectures) {
        SCOPED_TRACE(name);
        const auto ref = TinyModels::reference(name);
        ASSERT_FALSE(ref.prompt.empty());
        const auto exact = LanguageModel::load(TinyModels::folder(name), {.reference = true});
        const auto fast = LanguageModel::load(TinyModels::folder(name), {.reference = false});
        const size_t vocab = size_t(exact->config().vocabSize);

        LanguageModelSession exactSession(exact), fastSession(fast);
        const Deviation e = compare(exactSession.forward(ref.prompt, true), ref, vocab);
        const Deviation f = compare(fastSession.forward(ref.prompt, true), ref, vocab);
        std::printf("%s: float32 path max |Δ| %.2e, fast path max |Δ| %.2e mean %.2e (logits rms %.2f)\n",
                    name, e.maxAbs, f.maxAbs, f.meanAbs, e.referenceRms);
        EXPECT_LT(e.maxAbs, 2e-3);
        // The fast path's int8 activations against 4-bit weights (random weights make this the worst
        // case): every logit within 15 % of the logits' spread, on average within 3 %.
        EXPECT_LT(f.maxAbs, 0.15 * e.referenceRms);
        EXPECT_LT(f.meanAbs, 0.03 * e.referenceRms);
        EXPECT_EQ(greedy(exact, ref.prompt, 8), ref.greedy);
        EXPECT_EQ(greedy(fast, ref.prompt, 1).front(), ref.greedy.front());
    }
}

TEST(LanguageModel, ministralsHeadIsTheOneItsFilesBring) {
    // mlx-lm reads Ministral 3's tie key from text_config only (false when missing); a key at the
    // top of config.json is not the text model's. Whether the folder has an "lm_head" decides.
    const auto ref = TinyModels::reference("ministral3");
    const auto logits = [&](const QString& folder) {
        LanguageModelSession session(LanguageModel::load(folder, {.reference = true}));
        return session.forward(ref.prompt, true);
    };
    // A copy whose text_config has `tie` (or no key), the top `root` (or none), its head renamed away.
    const auto variant = [](const QTemporaryDir& dir, const char* name, std::optional<bool> tie,
                            std::optional<bool> root, bool head) {
        const QString folder = TinyModels::copy("ministral3", dir.filePath(name));
        QFile file(folder + "/config.json");
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        QJsonObject text = config["text_config"].toObject();
        text.remove("tie_word_embeddings");
        if (tie)
            text["tie_word_embeddings"] = *tie;
        config["text_config"] = text;
        config.remove("tie_word_embeddings");
        if (root)
            config["tie_word_embeddings"] = *root;
        file.resize(0);
        file.write(QJsonDocument(config).toJson());
        file.close();
        if (!head) {
            // The same header length: the tensor is still there, under a name nobody asks for.
            QFile weights(folder + "/model.safetensors");
            EXPECT_TRUE(weights.open(QIODevice::ReadWrite));
            QByteArray bytes = weights.readAll();
            EXPECT_TRUE(bytes.contains("\"language_model.lm_head."));
            bytes.replace("\"language_model.lm_head.", "\"language_model.lm_gone.");
            weights.seek(0);
            weights.write(bytes);
        }
        return folder;
    };
    QTemporaryDir dir;
    const std::vector<float> untied = logits(TinyModels::folder("ministral3"));
    EXPECT_EQ(logits(variant(dir, "root-tied", std::nullopt, true, true)), untied)
        << "a tie key at the top of config.json with the head in the files";
    const std::vector<float> tied = logits(variant(dir, "tied", true, std::nullopt, false));
    EXPECT_NE(tied, untied);
    EXPECT_EQ(logits(variant(dir, "root-untied", std::nullopt, false, false)), tied)
        << "no head in the files, whatever the top of config.json says";
    EXPECT_EQ(logits(variant(dir, "stated-tied", true, false, true)), tied)
        << "text_config's key ties, and the head in the files is left unused";
}

TEST(LanguageModel, incrementalDecodingEqualsOnePrefill) {
    for (const char* name : architectures) {
        SCOPED_TRACE(name);
        const auto ref = TinyModels::reference(name);
        for (bool reference : {true, false}) {
            const auto model = LanguageModel::load(TinyModels::folder(name), {.reference = reference});
            const size_t vocab = size_t(model->config().vocabSize);
            LanguageModelSession whole(model), stepwise(model);
            const auto all = whole.forward(ref.prompt, true);
            std::vector<float> last;
            for (int32_t token : ref.prompt)
                last = stepwise.forward({token}, false);
            const size_t T = ref.prompt.size();
            double worst = 0;
            for (size_t j = 0; j < vocab; ++j)
                worst = std::max(worst, double(std::abs(last[j] - all[(T - 1) * vocab + j])));
            // Blocks of several positions are attended in tiles; splits of other sizes leave
            // other remainders of rows.
            for (size_t split : {size_t(10), size_t(9), size_t(3)}) {
                LanguageModelSession chunked(model);
                chunked.forward(std::vector<int32_t>(ref.prompt.begin(), ref.prompt.begin() + long(split)),
                                false);
                const auto rest = chunked.forward(
                    std::vector<int32_t>(ref.prompt.begin() + long(split), ref.prompt.end()), true);
                for (size_t j = 0; j < vocab; ++j)
                    worst = std::max(worst, double(std::abs(rest[(T - 1 - split) * vocab + j] -
                                                            all[(T - 1) * vocab + j])));
            }
            EXPECT_LT(worst, 1e-4) << (reference ? "float32" : "fast");
            EXPECT_EQ(stepwise.position(), int64_t(T));
        }
    }
}

// A prompt far past the cache's first room, read in chunks and then token by token, against one
// prefill of it: the cache grows keeping what it holds, and attention split into many blocks of
// positions merges to the same result.
TEST(LanguageModel, decodingPastTheCachesFirstRoomEqualsOnePrefill) {
    for (bool reference : {true, false}) {
        const auto model = LanguageModel::load(TinyModels::folder("qwen3"), {.reference = reference});
        const size_t vocab = size_t(model->config().vocabSize);
        const std::vector<int32_t> prompt = randomPrompt(300, vocab, 7);
        LanguageModelSession whole(model);
        const auto all = whole.forward(prompt, true);

        LanguageModelSession grown(model);
        grown.reserve(40);
        EXPECT_EQ(grown.capacity(), 40);
        const size_t read = 290;
        for (size_t at = 0; at < read; at += 97)
            grown.forward(std::vector<int32_t>(prompt.begin() + long(at),
                                               prompt.begin() + long(std::min(read, at + 97))),
                          false);
        EXPECT_GE(grown.capacity(), int64_t(read));
        double worst = 0;
        for (size_t t = read; t < prompt.size(); ++t) {
            const auto step = grown.forward({prompt[t]}, false);
            for (size_t j = 0; j < vocab; ++j)
                worst = std::max(worst, double(std::abs(step[j] - all[t * vocab + j])));
        }
        EXPECT_LT(worst, 1e-4) << (reference ? "float32" : "fast");
    }
}

// The fast path attends a block of prompt positions in tiles and a single step straight from the
// cache; both must give the same bits, or the int8 activations of the next products amplify the
// difference. A prompt past one block of 256 positions, read in chunks whose tiles leave remainders
// of rows, against the same prompt read token by token.
TEST(LanguageModel, promptReadInBlocksGivesTheBitsOfOneReadTokenByToken) {
    const auto model = LanguageModel::load(TinyModels::folder("qwen3"), {.reference = false});
    const size_t vocab = size_t(model->config().vocabSize);
    const std::vector<int32_t> prompt = randomPrompt(300, vocab, 11);
    LanguageModelSession stepwise(model);
    std::vector<std::vector<float>> steps;
    for (int32_t token : prompt)
        steps.push_back(stepwise.forward({token}, false));
    for (size_t chunk : {size_t(300), size_t(37), size_t(8)}) {
        SCOPED_TRACE(chunk);
        LanguageModelSession blocks(model);
        size_t mismatches = 0;
        for (size_t at = 0; at < prompt.size(); at += chunk) {
            const size_t end = std::min(prompt.size(), at + chunk);
            const auto logits = blocks.forward(
                std::vector<int32_t>(prompt.begin() + long(at), prompt.begin() + long(end)), true);
            for (size_t t = at; t < end; ++t)
                mismatches += std::memcmp(logits.data() + (t - at) * vocab, steps[t].data(),
                                          vocab * sizeof(float)) != 0;
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// Attention over a prompt's blocks in bfloat16, as the plan picks it where the processor has the
// kernel, against float32 attention on the same kernels, after a prompt of three blocks of the
// cache. With float32 products the last position's logits within 1 % (relative L2): bfloat16 keeps
// 8 exponent bits and every product is summed in float32, as in the encoders' attention, whose bar
// this is. On the fast path the int8 activations of the next products turn any difference into
// steps of their own (about as far from float32 as the fast path itself is), so there the logits
// stay within that bar of the fast path's own distance from float32. Both keep the greedy tokens.
TEST(LanguageModel, bfloat16AttentionKeepsTheLogitsAndTheGreedyTokensOfFloat32) {
    const QString folder = TinyModels::folder("qwen3");
    const bool available = Neural::precisionAvailable(Neural::Precision::BFloat16);
    if (!available)
        std::printf("[   NOTE   ] this processor lacks AVX-512 BF16: attention stays float32\n");
    std::shared_ptr<const LanguageModel> exact[2], reduced[2];
    for (bool reference : {false, true}) {
        exact[reference] = LanguageModel::load(folder, {.reference = reference});
        EXPECT_EQ(exact[reference]->attentionPrecision(), Neural::Precision::Float32) << "SESVIRA_PRECISION";
        const ReducedPrecision::Chosen chosen(Neural::Precision::BFloat16);
        reduced[reference] = LanguageModel::load(folder, {.reference = reference});
        // Without bfloat16's kernel a laptop's processor takes int16 (the test below).
        const bool laptop = !Neural::processor().avx512f && Neural::processor().avx2;
        ASSERT_EQ(reduced[reference]->attentionPrecision(), available ? Neural::Precision::BFloat16
                                                            : laptop  ? Neural::Precision::Int16
                                                                      : Neural::Precision::Float32);
    }
    const std::vector<int32_t> prompt = randomPrompt(700, size_t(exact[0]->config().vocabSize), 23);
    ReducedPrecision::onEachKernelOf(Neural::Precision::BFloat16, [&](Neural::ReducedKernel kernel) {
        SCOPED_TRACE(kernel == Neural::ReducedKernel::Plain ? "plain kernels" : "AVX-512 BF16");
        expectAttentionKeepsFloat32(exact, reduced, prompt, 0.01, available);
    });
}

// Attention over a prompt's blocks in int16, as the plan picks it where the widest float kernels are
// 256 bits (a laptop's AVX2 or AVX-VNNI), against float32 attention, after a prompt of three blocks
// of the cache, on the two vector kernels and the plain one. int16 keeps about 12 bits of each query
// and key and 13 of each value and probability, and sums its products exactly: with float32
// products the last position's logits stay within 0.2 % (relative L2), a fifth of bfloat16's bar,
// and on the fast path within that of the fast path's own distance from float32. Both keep the
// greedy tokens.
TEST(LanguageModel, int16AttentionKeepsTheLogitsAndTheGreedyTokensOfFloat32) {
    const QString folder = TinyModels::folder("qwen3");
    if (!Neural::processor().avx2)
        std::printf("[   NOTE   ] this processor lacks AVX2: only the plain int16 kernels run\n");
    struct Reset {
        ~Reset() { Neural::setKernelLimit(Neural::KernelLimit::None); }
    } reset;
    // Loaded as on a laptop: no AVX-512, so int16 is what the plan chooses.
    Neural::setKernelLimit(Neural::KernelLimit::AvxVnni);
    std::shared_ptr<const LanguageModel> exact[2], reduced[2];
    for (bool reference : {false, true}) {
        exact[reference] = LanguageModel::load(folder, {.reference = reference});
        EXPECT_EQ(exact[reference]->attentionPrecision(), Neural::Precision::Float32) << "SESVIRA_PRECISION";
        const ReducedPrecision::Chosen chosen(Neural::Precision::Int8);
        reduced[reference] = LanguageModel::load(folder, {.reference = reference});
        if (Neural::processor().avx2) {
            ASSERT_EQ(reduced[reference]->attentionPrecision(), Neural::Precision::Int16);
        }
    }
    const std::vector<int32_t> prompt = randomPrompt(700, size_t(exact[0]->config().vocabSize), 23);
    for (const Neural::KernelLimit limit :
         {Neural::KernelLimit::AvxVnni, Neural::KernelLimit::Avx2, Neural::KernelLimit::Plain}) {
        Neural::setKernelLimit(limit);
        SCOPED_TRACE(limit == Neural::KernelLimit::AvxVnni ? "AVX-VNNI at most"
                     : limit == Neural::KernelLimit::Avx2  ? "AVX2 at most"
                                                           : "plain C++");
        expectAttentionKeepsFloat32(exact, reduced, prompt, 0.002,
                                    reduced[true]->attentionPrecision() == Neural::Precision::Int16);
    }
}

// Every logit is summed by one thread in one order, whatever the pool's size and however a job's
// pieces fall to its threads (3 and 8 threads cut each job into more pieces than threads): a prompt
// past one block of attention, read in chunks, then decode steps, on both paths of a dense model
// and a mixture, give the same bits on 1, 3 and 8 threads.
TEST(LanguageModel, DISABLED_logitsOnThisThreadCount) {
    if (!SesviraTest::isThreadCountChild())
        GTEST_SKIP() << "a child of logitsHaveTheSameBitsOnEveryThreadCount";
    const QDir models(qEnvironmentVariable("SESVIRA_TEST_MODELS"));
    QByteArray bytes;
    const auto append = [&](const std::vector<float>& logits) {
        bytes.append(reinterpret_cast<const char*>(logits.data()), qsizetype(logits.size() * sizeof(float)));
    };
    for (const char* name : {"qwen3", "qwen3_moe"})
        for (bool reference : {true, false}) {
            const auto model = LanguageModel::load(models.filePath(name), {.reference = reference});
            const std::vector<int32_t> prompt = randomPrompt(300, size_t(model->config().vocabSize), 5);
            LanguageModelSession session(model);
            for (size_t at = 0; at < prompt.size(); at += 97)
                append(session.forward(
                    std::vector<int32_t>(prompt.begin() + long(at),
                                         prompt.begin() + long(std::min(prompt.size(), at + 97))),
                    true));
            for (int32_t token : {7, 1, 300, 42})
                append(session.forward({token}, false));
        }
    SesviraTest::writeChildResults(bytes);
}

TEST(LanguageModel, logitsHaveTheSameBitsOnEveryThreadCount) {
    const QString models = QFileInfo(TinyModels::folder("qwen3")).path();
    const auto results =
        SesviraTest::resultsOnThreadCounts(QStringLiteral("LanguageModel.DISABLED_logitsOnThisThreadCount"),
                                           {1, 3, 8}, {{QStringLiteral("SESVIRA_TEST_MODELS"), models}});
    ASSERT_EQ(results.size(), 3u);
    ASSERT_FALSE(results[0].isEmpty());
    EXPECT_TRUE(results[1] == results[0]) << "3 threads";
    EXPECT_TRUE(results[2] == results[0]) << "8 threads";
}
