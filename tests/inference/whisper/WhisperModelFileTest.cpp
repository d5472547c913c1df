/*
 * Writes small Whisper model files into temporary folders and checks how they are read: header,
 * vocabulary, tensor shapes, halves widened to floats, and the German error for each kind of
 * damage. The damage tests start from the bytes of an intact file, cut or patch them at offsets
 * that TinyWhisper::Layout records, and look for a fragment of the error text. Weights that are
 * not numbers are tested through WhisperModel::load() instead of the plain read. The last test
 * covers how variant names lead to files on disk.
 */
#include "SesviraKit/inference/whisper/WhisperModelFile.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/whisper/WhisperModel.h"
#include "support/TinyWhisper.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

using namespace SesviraKit;

namespace {

// Opening for writing empties an existing file, so calls with the default name replace each
// other's file. A folder in the name must exist already.
QString writeBytes(const QTemporaryDir& dir, const QByteArray& bytes,
                   const QString& name = QStringLiteral("m.bin")) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Returning destroys file, which flushes and closes it, so the caller can read the path at
    // once.
    return path;
}

// memcpy, because the offset need not be aligned for an int32_t. data() detaches a QByteArray that
// shares its bytes, so patching a copy leaves the original layout intact. The caller must keep
// offset + 4 within the size.
void putInt(QByteArray& bytes, qsizetype offset, int32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
}

// The German text of the error that reading the file throws, or an empty string when it loads.
QString readError(const QString& path) {
    // Only SesviraError is turned into text. Any other exception escapes and fails the test.
    try {
        WhisperModelFile::read(path);
    } catch (const SesviraError& error) {
        return error.errorDescription();
    }
    return {};
}

} // namespace

TEST(WhisperModelFile, readsHyperparametersVocabularyAndTensors) {
    QTemporaryDir dir;
    TinyWhisper::Spec spec;
    const QString path = TinyWhisper::write(dir.filePath(QStringLiteral("m.bin")), spec);
    // Not const, since take() removes the tensor it hands out.
    WhisperModelFile file = WhisperModelFile::read(path);
    EXPECT_EQ(file.hparams.nVocab, 51865);
    EXPECT_EQ(file.hparams.nAudioCtx, 1500);
    EXPECT_EQ(file.hparams.nTextState, 16);
    EXPECT_EQ(file.hparams.nMels, 80);
    EXPECT_EQ(file.melBands, 80);
    EXPECT_EQ(file.melBins, 201);
    // An ASSERT, because entry 300 is read next.
    ASSERT_EQ(file.vocabulary.size(), 50257u);
    EXPECT_EQ(file.vocabulary[300], " w300");
    // Shapes come outermost first; the convolution bias keeps the file's [n, 1] layout but is taken as [n].
    EXPECT_EQ(file.tensors.at("encoder.conv1.weight").shape, (std::vector<int64_t>{16, 80, 3}));
    EXPECT_EQ(file.tensors.at("decoder.token_embedding.weight").shape, (std::vector<int64_t>{51865, 16}));
    EXPECT_EQ(file.take("encoder.conv1.bias", {16}).data.size(), 16u);
    // Asking for a shape other than the one in the file is an error, so a wrong model cannot be
    // read as if it fitted.
    EXPECT_THROW(file.take("encoder.conv2.weight", {16, 16, 4}), SesviraError);
    EXPECT_THROW(file.take("encoder.conv1.bias", {16}), SesviraError); // already taken
}

TEST(WhisperModelFile, halfTensorsAreWidenedToTheSameValues) {
    QTemporaryDir dir;
    TinyWhisper::Spec spec;
    spec.half = true;
    // The same spec is used twice with only the half flag changed, so both files describe the same
    // weights.
    WhisperModelFile half =
        WhisperModelFile::read(TinyWhisper::write(dir.filePath(QStringLiteral("h.bin")), spec));
    spec.half = false;
    WhisperModelFile full =
        WhisperModelFile::read(TinyWhisper::write(dir.filePath(QStringLiteral("f.bin")), spec));
    // f16 tensors keep their halves until taken; take() widens them.
    const std::vector<float> h = half.take("encoder.blocks.0.mlp.0.weight", {64, 16}).data;
    const std::vector<float> f = full.take("encoder.blocks.0.mlp.0.weight", {64, 16}).data;
    ASSERT_EQ(h.size(), f.size());
    // A half keeps 10 fraction bits, so rounding is off by at most 2^-11 ≈ 0.0005 of the value,
    // within the 1e-3. The added 7e-5 covers values near zero, where halves lose relative
    // precision.
    for (size_t i = 0; i < h.size(); ++i)
        ASSERT_NEAR(h[i], f[i], std::abs(f[i]) * 1e-3 + 7e-5) << i;
}

TEST(WhisperModelFile, damagedFilesAreRefusedWithGermanErrors) {
    QTemporaryDir dir;
    const TinyWhisper::Layout layout = TinyWhisper::build(TinyWhisper::Spec{});
    struct Case {
        const char* what;
        QByteArray bytes;
        const char* expected;
    };
    std::vector<Case> cases;
    // The cuts fall, in order, inside the magic, the hyperparameters, the filters, the vocabulary
    // and the first tensor's data, and just before the file's last byte.
    for (qsizetype cut : {qsizetype(2), layout.hyperparametersEnd - 3, layout.filtersEnd - 10,
                          layout.vocabularyEnd - 2, layout.firstTensorData + 5, layout.bytes.size() - 1})
        cases.push_back({"truncated", layout.bytes.left(cut), "abgeschnitten"});
    QByteArray magic = layout.bytes;
    magic[0] = 'x';
    cases.push_back({"bad magic", magic, "keine GGML-Whisper-Datei"});
    QByteArray vocabSize = layout.bytes;
    // The vocabulary size is the first number after the four bytes of the magic.
    putInt(vocabSize, 4, 1 << 30);
    cases.push_back({"absurd vocabulary size", vocabSize, "unplausibel"});
    QByteArray heads = layout.bytes;
    // Offset 16 skips the magic and three numbers.
    putInt(heads, 4 + 4 * 3, 5); // 16 states do not split into 5 heads
    cases.push_back({"heads not dividing the state", heads, "unplausibel"});
    QByteArray bands = layout.bytes;
    putInt(bands, layout.hyperparametersEnd, 100000000);
    cases.push_back({"absurd filter bands", bands, "unplausibel"});
    QByteArray tokens = layout.bytes;
    // The token count is the first number after the filters, and the first token's length follows
    // 4 bytes later.
    putInt(tokens, layout.filtersEnd, 2000000000);
    cases.push_back({"absurd token count", tokens, "unplausibel"});
    QByteArray tokenLength = layout.bytes;
    putInt(tokenLength, layout.filtersEnd + 4, -7);
    cases.push_back({"negative token length", tokenLength, "unplausibel"});
    // First tensor header: dims, name length, type, then the extents.
    const qsizetype header = layout.vocabularyEnd;
    QByteArray extent = layout.bytes;
    // The three header numbers take 12 bytes, so this is the first extent.
    putInt(extent, header + 12, 0x7fffffff);
    cases.push_back({"absurd extent", extent, "unplausible Maße"});
    QByteArray dims = layout.bytes;
    putInt(dims, header, 9);
    cases.push_back({"too many dimensions", dims, "unplausibel"});
    QByteArray type = layout.bytes;
    putInt(type, header + 8, 8);
    cases.push_back({"quantised type", type, "nicht unterstütztes Zahlenformat"});

    // Each case overwrites the same m.bin and is read before the next one is written.
    for (const Case& c : cases) {
        const QString error = readError(writeBytes(dir, c.bytes));
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.expected))) << c.what << ": " << error.toStdString();
    }
    // A file that does not exist must be reported as such, not as truncated.
    EXPECT_TRUE(
        readError(dir.filePath(QStringLiteral("missing.bin"))).contains(QStringLiteral("nicht öffnen")));
}

TEST(WhisperModelFile, weightsThatAreNotNumbersAreDamage) {
    for (bool half : {false, true}) {
        SCOPED_TRACE(half ? "f16" : "f32");
        QTemporaryDir dir;
        TinyWhisper::Spec spec;
        spec.half = half;
        TinyWhisper::Layout layout = TinyWhisper::build(spec);
        // The first four bytes of the first tensor: a float NaN, or a zero half and a half NaN.
        putInt(layout.bytes, layout.firstTensorData, 0x7fc00000);
        const QString path = writeBytes(dir, layout.bytes);
        // The load has to throw. Reaching the line after it records a failure, as the test would
        // otherwise pass without any check.
        try {
            WhisperModel::load(path);
            ADD_FAILURE() << "loaded";
        } catch (const SesviraError& error) {
            // The two fragments are checked apart, so the text between them is left open.
            EXPECT_TRUE(error.errorDescription().contains("ist beschädigt: der Tensor")) << error.what();
            EXPECT_TRUE(error.errorDescription().contains("ungültige Zahlen")) << error.what();
        }
    }
}

TEST(WhisperModelFile, variantsMapToTheirFilesInsideTheModelFolder) {
    EXPECT_EQ(WhisperModelFile::fileName(QStringLiteral("openai_whisper-large-v3-v20240930_turbo")),
              QStringLiteral("ggml-large-v3-turbo.bin"));
    EXPECT_EQ(WhisperModelFile::fileName(QStringLiteral("openai_whisper-large-v3")),
              QStringLiteral("ggml-large-v3.bin"));
    EXPECT_EQ(WhisperModelFile::fileName(QStringLiteral("ggml-tiny.bin")), QStringLiteral("ggml-tiny.bin"));
    // A variant that is not known gives no name instead of a guessed one.
    EXPECT_FALSE(WhisperModelFile::fileName(QStringLiteral("openai_whisper-small")).has_value());

    QTemporaryDir dir;
    const QString variant = QStringLiteral("openai_whisper-large-v3");
    // With neither file in place there is no result.
    EXPECT_FALSE(WhisperModelFile::locate(dir.path(), variant).has_value());
    // The folder has to come first, because opening a QFile for writing does not create it.
    QDir(dir.path()).mkdir(variant);
    writeBytes(dir, "x", variant + QStringLiteral("/ggml-large-v3.bin"));
    EXPECT_EQ(WhisperModelFile::locate(dir.path(), variant),
              dir.filePath(variant + QStringLiteral("/ggml-large-v3.bin")));
    // The copy in the variant's folder is still there, so the next check shows that a file
    // directly in the model folder wins over it.
    writeBytes(dir, "x", QStringLiteral("ggml-large-v3.bin"));
    EXPECT_EQ(WhisperModelFile::locate(dir.path(), variant),
              dir.filePath(QStringLiteral("ggml-large-v3.bin")));
}
