/*
 * Runs small models end to end: loading a folder, generating tokens, streaming their text, and
 * refusing damaged or unsupported folders. LanguageModel::load gives a model that several sessions
 * can use, each session holding its own position and cache, and generateTokens drives a session
 * and hands each token to a callback. The refusal tests work on a copy of a model in a temporary
 * directory, change its files and compare the message of the failed load. The last test runs
 * generation beside other heavy computation to show that neither changes the other's result.
 */
#include "support/TinyModels.h"

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/llm/LanguageModelRuntime.h"
#include "SesviraKit/inference/neural/Convolutions.h"
#include "SesviraKit/inference/neural/Products.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace SesviraKit;

namespace {

// Token i < 256 is byte i; the decoded bytes are read as UTF-8.
class ByteTokenizer : public LanguageModelTokenizer {
public:
    // The cast through unsigned char keeps the ids in 0 to 255. Where char is signed, the byte
    // 0xC3 would otherwise become -61.
    std::vector<int32_t> encode(const QString& text, bool) const override {
        std::vector<int32_t> ids;
        for (char c : text.toUtf8())
            ids.push_back(static_cast<unsigned char>(c));
        return ids;
    }
    // Ids from 256 on are skipped. Bytes that do not form a whole character decode to U+FFFD,
    // which is what a streamer sees while a character is still incomplete.
    QString decode(const std::vector<int32_t>& ids, bool) const override {
        QByteArray bytes;
        for (int32_t id : ids)
            if (id < 256)
                bytes.append(char(id));
        return QString::fromUtf8(bytes);
    }
    // No special tokens and no lookup by name: the tests using this class need nothing but the
    // bytes.
    std::optional<int32_t> convertTokenToId(const QString&) const override { return std::nullopt; }
    std::optional<QString> convertIdToToken(int32_t) const override { return std::nullopt; }
    std::optional<QString> bosToken() const override { return std::nullopt; }
    std::optional<QString> eosToken() const override { return std::nullopt; }
    std::optional<QString> unknownToken() const override { return std::nullopt; }
    std::vector<int32_t> applyChatTemplate(const QJsonArray&, const std::optional<QJsonArray>&,
                                           const QJsonObject&) const override {
        throw missingChatTemplate();
    }
};

// Loads the folder just for its error and drops the model if the load succeeds. An exception of
// another type passes through and fails the test.
QString loadError(const QString& folder) {
    try {
        LanguageModel::load(folder);
    } catch (const SesviraError& e) {
        return e.errorDescription();
    }
    return "(no error)";
}

// Text that is not a JSON object yields an empty object here, without an error.
QJsonObject readJson(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Replaces the whole file. It is closed when f goes out of scope, so the change is on disk before
// the folder is loaded.
void writeJson(const QString& path, const QJsonObject& o) {
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QJsonDocument(o).toJson());
}

} // namespace

TEST(LanguageModelGeneration, charactersSplitOverTokensArriveWhole) {
    const ByteTokenizer tokenizer;
    TextStreamer streamer(tokenizer);
    QStringList pieces;
    // The element type is spelled out because the list mixes char and int, from which none could
    // be deduced. The bytes are "a", the two of "ü", a space, the four of the emoji and "!".
    for (int32_t byte : std::initializer_list<int32_t>{'a', 0xC3, 0xBC, ' ', 0xF0, 0x9F, 0x99, 0x82, '!'})
        pieces << streamer.push(byte);
    // One piece per pushed byte: empty while a character is incomplete, then the whole character
    // with its last byte. Nothing is held back at the end, so finish has nothing to add.
    EXPECT_EQ(pieces, (QStringList{"a", "", "ü", " ", "", "", "", "🙂", "!"}));
    EXPECT_EQ(streamer.finish(), "");
    // A character that never completes comes out at the end.
    TextStreamer broken(tokenizer);
    // 0xE2 opens a sequence of three bytes. Nothing follows, so push withholds it and finish gives
    // it out as the replacement character.
    EXPECT_EQ(broken.push(0xE2), "");
    EXPECT_EQ(broken.finish(), QString(QChar(0xfffd)));
}

TEST(LanguageModelGeneration, maximumTokensCancellationAndSampling) {
    // The sessions below share this model but start empty, so their replies can be compared token
    // by token.
    const auto model = LanguageModel::load(TinyModels::folder("qwen3"));
    const auto prompt = TinyModels::reference("qwen3").prompt;
    GenerationParameters p;
    p.maxTokens = 800;
    p.temperature = 0.3f;
    p.seed = 11;
    std::vector<int32_t> first, second;
    {
        LanguageModelSession session(model);
        generateTokens(
            session, prompt, p, {}, [&](int32_t t) { first.push_back(t); }, nullptr);
        // The cache was taken once for the prompt and every token the limit allows.
        EXPECT_EQ(session.capacity(), int64_t(prompt.size()) + 800);
    }
    // No end tokens are passed, so only the limit ends the reply and the count is exact.
    EXPECT_EQ(first.size(), 800u);
    {
        LanguageModelSession session(model);
        // Just the limit changes, not the seed or the temperature, so the 50 tokens must be the
        // start of the 800. The lower limit stays in force for the end-token run below.
        p.maxTokens = 50;
        generateTokens(
            session, prompt, p, {}, [&](int32_t t) { second.push_back(t); }, nullptr);
    }
    // A fixed seed repeats itself.
    EXPECT_EQ(second, std::vector<int32_t>(first.begin(), first.begin() + 50));
    // An end token stops before it is handed out.
    size_t fresh = 1;
    while (std::find(first.begin(), first.begin() + long(fresh), first[fresh]) != first.begin() + long(fresh))
        ++fresh;
    std::vector<int32_t> ended;
    LanguageModelSession endSession(model);
    generateTokens(
        endSession, prompt, p, {first[fresh]}, [&](int32_t t) { ended.push_back(t); }, nullptr);
    EXPECT_EQ(ended, std::vector<int32_t>(first.begin(), first.begin() + long(fresh)));

    // Cancelled from the third token on: the step under way stops, no fourth token comes.
    std::atomic<bool> cancel{false};
    std::vector<int32_t> seen;
    LanguageModelSession session(model);
    // Back to the high limit, so that the reply ends by the cancellation and not by its length.
    p.maxTokens = 800;
    EXPECT_THROW(generateTokens(
                     session, prompt, p, {},
                     [&](int32_t t) {
                         seen.push_back(t);
                         if (seen.size() == 3)
                             cancel = true;
                     },
                     &cancel),
                 CancellationError);
    EXPECT_EQ(seen.size(), 3u);
    // Cancelled before the prompt is read: the prefill stops at its first layer.
    LanguageModelSession unread(model);
    // The flag is still true from the run above, so this call starts out cancelled. The position
    // must stay 0: a prefill that was broken off does not count as read.
    EXPECT_THROW(unread.forward(prompt, false, &cancel), CancellationError);
    EXPECT_EQ(unread.position(), 0);

    // Sampling: greedy at temperature 0, and top-k 1 is greedy too.
    std::mt19937_64 random(1);
    // Index 1 has the highest value, with index 3 close behind. At temperature 1 without top-k
    // they would be drawn in about 48 % and 43 % of cases, so twenty draws of 1 in a row show that
    // top-k is at work and not chance.
    std::vector<float> logits{0.1f, 2.0f, -1.0f, 1.9f};
    GenerationParameters greedy;
    greedy.temperature = 0;
    EXPECT_EQ(sampleToken(logits, greedy, random), 1);
    GenerationParameters topOne;
    topOne.temperature = 1.0f;
    topOne.topK = 1;
    for (int i = 0; i < 20; ++i) {
        // Filled anew for each draw, so the check does not depend on what sampleToken leaves in
        // the vector.
        logits = {0.1f, 2.0f, -1.0f, 1.9f};
        EXPECT_EQ(sampleToken(logits, topOne, random), 1);
    }
}

// Overwrites the first 16-bit value of a tensor in a safetensors file.
void setFirstValue(const QString& path, const char* tensor, uint16_t bits) {
    QFile file(path);
    // A failed ASSERT leaves only this function, which must return void for it; the calling test
    // goes on. ReadWrite keeps the file's content, so just the two bytes change.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // A safetensors file starts with the header's length as eight little-endian bytes, then the
    // JSON header, then the data. The length is read in the machine's own byte order, which has to
    // be little-endian too.
    uint64_t length = 0;
    file.read(reinterpret_cast<char*>(&length), 8);
    const QJsonObject header = QJsonDocument::fromJson(file.read(qint64(length))).object();
    const QJsonArray offsets = header.value(tensor).toObject().value("data_offsets").toArray();
    ASSERT_EQ(offsets.size(), 2);
    // The offsets in the header count from the start of the data, not of the file. With a header
    // of 1000 bytes and a tensor at 64, the value lies at 8 + 1000 + 64 = 1072.
    file.seek(qint64(8 + length) + offsets.at(0).toInteger());
    file.write(reinterpret_cast<const char*>(&bits), 2);
}

// Each row copies an intact model, damages one thing and expects the load to fail with exactly the
// text that names it. The texts are part of what is tested, so rewording a message means changing
// its row.
TEST(SafetensorsModel, damagedModelFoldersAreRefusedWithTheirTexts) {
    struct Case {
        const char* what;
        const char* model;
        // Receives the folder of the copy and may change or remove files there.
        std::function<void(const QString& folder)> damage;
        // Null where only the beginning of the message is checked.
        const char* text;
    };
    // Wraps a change to the settings into a damage function that reads the config, applies the
    // change and writes it back. The change is captured by value because the returned function
    // lives on in the table after this call has ended.
    const auto editConfig = [](std::function<void(QJsonObject&)> change) {
        return [change](const QString& folder) {
            QJsonObject config = readJson(folder + "/config.json");
            change(config);
            writeJson(folder + "/config.json", config);
        };
    };
    // The rows cover the stages at which a folder can fail: settings out of range or at odds with
    // each other, settings that do not match the tensors, files that are missing or cut off, and
    // values that are not numbers. The layer numbered 1e300 fits no integer type, so it has to be
    // refused as a number before it is converted.
    const Case cases[] = {
        {"unknown architecture", "qwen3", editConfig([](QJsonObject& c) { c["model_type"] = "gpt_oss"; }),
         "Modellarchitektur „gpt_oss“ wird nicht unterstützt"},
        {"size beyond limits", "qwen3", editConfig([](QJsonObject& c) { c["hidden_size"] = 1e9; }),
         "Die Modellkonfiguration „config.json“ ist ungültig: „hidden_size“ liegt nicht zwischen 1 und "
         "65536."},
        {"heads not a multiple", "qwen3", editConfig([](QJsonObject& c) { c["num_key_value_heads"] = 3; }),
         "Die Modellkonfiguration „config.json“ ist ungültig: „num_attention_heads“ ist kein Vielfaches von "
         "„num_key_value_heads“."},
        {"more layers than tensors", "qwen3", editConfig([](QJsonObject& c) { c["num_hidden_layers"] = 3; }),
         "Die Modelldateien sind beschädigt: der Tensor „model.layers.2.input_layernorm.weight“ fehlt."},
        {"shape against config", "qwen3", editConfig([](QJsonObject& c) { c["intermediate_size"] = 256; }),
         "Die Modelldateien sind beschädigt: der Tensor „model.layers.0.mlp.gate_proj.weight“ hat die Form "
         "[192, 16] statt [256, 16]."},
        {"quantisation against tensors", "qwen3", editConfig([](QJsonObject& c) {
             // Claims 8 bits where the tensors are packed for half of that: a row would need 32
             // columns and the file has 16. The second key is removed so that it cannot contradict
             // the changed one.
             c["quantization"] = QJsonObject{{"group_size", 64}, {"bits", 8}};
             c.remove("quantization_config");
         }),
         "Die Modelldateien sind beschädigt: der Tensor „model.embed_tokens.weight“ hat die Form [320, 16] "
         "statt "
         "[320, 32]."},
        {"shard outside the folder", "llama",
         [](const QString& folder) {
             // QJsonObject hands out copies of nested objects, so the map is taken out, changed
             // and put back. The new name leads out of the model folder and must be refused as a
             // name, before a file is looked for.
             QJsonObject index = readJson(folder + "/model.safetensors.index.json");
             QJsonObject map = index["weight_map"].toObject();
             map["model.norm.weight"] = "../elsewhere.safetensors";
             index["weight_map"] = map;
             writeJson(folder + "/model.safetensors.index.json", index);
         },
         "Die Modelldateien sind beschädigt: der Dateiname „../elsewhere.safetensors“ im Index ist kein "
         "einfacher "
         "Name."},
        {"missing shard", "llama",
         [](const QString& folder) { QFile::remove(folder + "/model-00002-of-00002.safetensors"); },
         "Im Modellordner fehlt „model-00002-of-00002.safetensors“."},
        {"truncated weights", "ministral3",
         [](const QString& folder) {
             // Cuts the end off the data while the header at the front still describes the full
             // length, so a tensor reaches past the end of the file.
             QFile f(folder + "/model.safetensors");
             f.open(QIODevice::ReadWrite);
             f.resize(f.size() - 100);
         },
         nullptr},
        {"other quantisation mode", "qwen3", editConfig([](QJsonObject& c) {
             // The nested object is a copy, so it has to be stored again for the change to take
             // effect.
             QJsonObject q = c["quantization"].toObject();
             q["mode"] = "mxfp4";
             c["quantization"] = q;
         }),
         "Modellarchitektur „qwen3“ mit Quantisierung „mxfp4“ wird nicht unterstützt"},
        {"missing config", "qwen3", [](const QString& folder) { QFile::remove(folder + "/config.json"); },
         "Im Modellordner fehlt „config.json“."},
        {"a dense layer numbered 1e300", "qwen3_moe",
         editConfig([](QJsonObject& c) { c["mlp_only_layers"] = QJsonArray{1e300}; }),
         "Die Modellkonfiguration „config.json“ ist ungültig: „mlp_only_layers“ nennt eine Schicht, die es "
         "nicht "
         "gibt."},
        {"a norm that is not a number", "qwen3",
         [](const QString& folder) {
             // 0x7fc0 is not a number in either 16-bit format: bfloat16 and half precision both
             // read an exponent of all ones with a fraction that is not zero.
             setFirstValue(folder + "/model.safetensors", "model.norm.weight", 0x7fc0);
         },
         "Die Modelldateien sind beschädigt: der Tensor „model.norm.weight“ enthält ungültige Zahlen."},
    };
    for (const Case& c : cases) {
        // A directory for each row, removed at the end of its round, so one damage cannot carry
        // over into the next.
        QTemporaryDir dir;
        const QString folder = TinyModels::copy(c.model, dir.filePath("model"));
        c.damage(folder);
        const QString error = loadError(folder);
        // Without a full text only the start is compared, up to where the tensor's name follows.
        if (c.text)
            EXPECT_EQ(error.toStdString(), c.text) << c.what;
        else
            EXPECT_TRUE(error.startsWith("Die Modelldatei „model.safetensors“ ist beschädigt: Tensor „"))
                << c.what << ": " << error.toStdString();
    }
}

TEST(SafetensorsModel, layersThatSeeOnlyAWindowAreRefusedNotComputedAsFullAttention) {
    // Each reader's windowed layers: "sliding_attention" in "layer_types" (mlx-lm's llama and
    // ministral3), any "sliding_window" of Ministral 3 (transformers), "use_sliding_window" of Qwen3
    // (transformers). Full attention throughout loads, as the four published configurations have it.
    struct Case {
        const char* what;
        const char* model;
        QJsonObject keys; // into the text model's settings
        const char* text; // nothing: loads
    };
    // One entry per layer. The last row gives a list with a single entry and expects it to be
    // refused for not naming each layer.
    const QJsonArray full{"full_attention", "full_attention"};
    // The placeholder is filled with the model type from the config, so one text serves several
    // architectures.
    const char* const refused =
        "Modellarchitektur „%1“ mit gleitendem Aufmerksamkeitsfenster wird nicht unterstützt";
    // A default QJsonValue is written as null: the key is present but names no window, which must
    // load. The rows also show that a window alone does not decide: Qwen3 with a window it does
    // not use loads, while Ministral 3 is refused as soon as one is set.
    const Case cases[] = {
        {"every layer full, no window", "qwen3",
         QJsonObject{{"layer_types", full}, {"sliding_window", QJsonValue()}, {"use_sliding_window", false}},
         nullptr},
        {"a window Qwen3 does not use", "qwen3",
         QJsonObject{{"sliding_window", 32768}, {"use_sliding_window", false}}, nullptr},
        {"Qwen3 using its window", "qwen3_moe",
         QJsonObject{{"sliding_window", 16}, {"use_sliding_window", true}}, refused},
        {"a sliding layer", "llama",
         QJsonObject{{"layer_types", QJsonArray{"sliding_attention", "full_attention"}},
                     {"sliding_window", 4}},
         refused},
        {"Ministral 3 without a window", "ministral3",
         QJsonObject{{"layer_types", full}, {"sliding_window", QJsonValue()}}, nullptr},
        {"Ministral 3 with a window", "ministral3", QJsonObject{{"sliding_window", 4096}}, refused},
        {"an attention of another kind", "llama",
         QJsonObject{{"layer_types", QJsonArray{"full_attention", "chunked_attention"}}},
         "Modellarchitektur „llama“ mit Schichtart „chunked_attention“ wird nicht unterstützt"},
        {"a type for each layer", "qwen3", QJsonObject{{"layer_types", QJsonArray{"full_attention"}}},
         "Die Modellkonfiguration „config.json“ ist ungültig: „layer_types“ nennt nicht jede Schicht."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString folder = TinyModels::copy(c.model, dir.filePath("model"));
        QJsonObject config = readJson(folder + "/config.json");
        // Some configs keep the text model's settings in a nested object. The keys must go where
        // the loader reads them, or the row would change nothing and a refusal would not come.
        const bool nested = config.contains("text_config");
        QJsonObject text = nested ? config["text_config"].toObject() : config;
        for (auto it = c.keys.begin(); it != c.keys.end(); ++it)
            text[it.key()] = it.value();
        if (nested)
            config["text_config"] = text;
        else
            config = text;
        writeJson(folder + "/config.json", config);
        QString expected = c.text ? QString::fromUtf8(c.text) : QStringLiteral("(no error)");
        // Only the texts with a placeholder are filled in; the others are compared as they stand.
        // The type comes from the top level of the config, also when the settings are nested.
        if (expected.contains("%1"))
            expected = expected.arg(config["model_type"].toString());
        EXPECT_EQ(loadError(folder).toStdString(), expected.toStdString());
    }
}

TEST(LanguageModelGeneration, weightsThatAreNotNumbersEndTheReplyAsDamage) {
    // A scale of the quantised (tied) embedding: the load cannot see it without reading every
    // scale, the first logits show it.
    QTemporaryDir dir;
    const QString folder = TinyModels::copy("qwen3", dir.filePath("model"));
    setFirstValue(folder + "/model.safetensors", "model.embed_tokens.scales", 0x7fc0);
    const auto model = LanguageModel::load(folder);
    LanguageModelSession session(model);
    GenerationParameters p;
    // Greedy, so the choice of a token rests on the logits alone, without chance.
    p.temperature = 0;
    p.maxTokens = 20;
    std::vector<int32_t> out;
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
        generateTokens(
            session, TinyModels::reference("qwen3").prompt, p, {}, [&](int32_t t) { out.push_back(t); },
            nullptr);
        // Reached only if generation ends normally, which means the damage went unnoticed.
        ADD_FAILURE() << "generated " << out.size() << " tokens";
    } catch (const SesviraError& error) {
        EXPECT_TRUE(error.errorDescription().startsWith("Die Modelldateien sind beschädigt")) << error.what();
    }
    // The error has to come before the first token is handed out, so no made-up text reaches the
    // caller.
    EXPECT_TRUE(out.empty());
}

TEST(LanguageModelGeneration, aReplyAndATranscriptionShareThePool) {
    // The Whisper runtime's work (large tiled products on OpenBLAS, convolutions) on one thread and a
    // reply on another, both on the one pool: each gives what it gives alone.
    const auto model = LanguageModel::load(TinyModels::folder("qwen3"));
    const auto prompt = TinyModels::reference("qwen3").prompt;
    GenerationParameters p;
    p.temperature = 0;
    p.maxTokens = 40;
    // A new session for each call, so every reply starts from an empty cache; at temperature 0 it
    // must repeat exactly.
    const auto reply = [&] {
        LanguageModelSession session(model);
        std::vector<int32_t> out;
        generateTokens(
            session, prompt, p, {}, [&](int32_t t) { out.push_back(t); }, nullptr);
        return out;
    };
    const size_t m = 300, n = 600, k = 800, frames = 400, channels = 80;
    // The fixed seed gives the same inputs on each run with the same standard library.
    std::mt19937 rng(8);
    std::normal_distribution<float> normal;
    std::vector<float> a(m * k), b(n * k), signal(frames * channels), kernel(64 * 3 * channels), bias(64);
    for (auto* v : {&a, &b, &signal, &kernel, &bias})
        for (float& x : *v)
            x = normal(rng);
    const auto transcription = [&] {
        // With one frame of padding at each end, width 3 and stride 2, 400 frames give (400 + 2 -
        // 3) / 2 + 1 = 200, each with 64 channels. The product adds 300 * 600 values.
        std::vector<float> product(m * n), conv(((frames + 2 - 3) / 2 + 1) * 64);
        Neural::matmulTransposed(a.data(), b.data(), product.data(), m, n, k);
        Neural::conv1dK3(signal.data(), frames, channels, kernel.data(), bias.data(), 64, 2, conv.data());
        // Both results go into one vector, so a single comparison covers the product and the
        // convolution.
        product.insert(product.end(), conv.begin(), conv.end());
        return product;
    };
    // Taken before the second thread starts, as the measure for the runs in parallel. The
    // comparisons are exact, so the results must not depend on how the pool divides the work.
    const auto aloneReply = reply();
    const auto aloneTranscription = transcription();
    std::atomic<int> mismatches{0};
    // The thread uses the locals of this test by reference, so it must be joined before they go
    // away. It only counts its mismatches; they are judged on the main thread.
    std::thread other([&] {
        for (int i = 0; i < 20; ++i)
            if (transcription() != aloneTranscription)
                ++mismatches;
    });
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(reply(), aloneReply);
    // The count is read after the join, when all twenty rounds are done.
    other.join();
    EXPECT_EQ(mismatches.load(), 0);
}
