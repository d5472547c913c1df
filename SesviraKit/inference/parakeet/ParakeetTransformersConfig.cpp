/*
 * Fills the same ParakeetConfig as the NeMo reader, but gathers it from several files in the
 * folder: the root object for encoder, decoder and joint, a separate file for the front end, and
 * tokenizer.json for the pieces. The vocabulary size is settled before the tokenizer is read,
 * because it fixes how many ids must be filled. Pieces are collected by id first and appended to
 * the caller's list only once no id is missing.
 */
#include "SesviraKit/inference/parakeet/ParakeetTransformersConfig.h"

#include "SesviraKit/core/JsonCoding.h"

#include <QDir>
#include <QJsonArray>

#include <limits>
#include <optional>
#include <vector>

namespace SesviraKit::Parakeet {

void readTransformersConfig(const QDir& dir, const QJsonObject& root, ParakeetConfig& c,
                            QStringList& vocabularyOut) {
    const QJsonObject enc = root.value(QStringLiteral("encoder_config")).toObject();
    c.layers = intValue(enc, "num_hidden_layers", 24, 1, ParakeetConfig::maxLayers);
    c.modelWidth = intValue(enc, "hidden_size", 1024, 1, ParakeetConfig::maxWidth);
    c.heads = intValue(enc, "num_attention_heads", 8, 1, 256);
    c.convolutionKernel = intValue(enc, "conv_kernel_size", 9, 1, 255);
    c.subsampling = intValue(enc, "subsampling_factor", 8, 8, 8);
    c.subsamplingChannels = intValue(enc, "subsampling_conv_channels", 256, 1, ParakeetConfig::maxWidth);
    // Absent means on here, the opposite of the NeMo reader's fallback.
    c.xscaling = enc.value(QStringLiteral("scale_input")).toBool(true);
    // Kernel size and stride have no field in the config to carry them, so any values but 3 and 2
    // are refused.
    for (const char* key : {"subsampling_conv_kernel_size"})
        if (intValue(enc, key, 3, 1, 255) != 3)
            damaged(QStringLiteral("„%1“ wird nicht unterstützt").arg(QLatin1String(key)));
    if (intValue(enc, "subsampling_conv_stride", 2, 1, 255) != 2)
        damaged(QStringLiteral("„subsampling_conv_stride“ wird nicht unterstützt"));

    // The front end: processor_config.json (its "feature_extractor") or preprocessor_config.json.
    QJsonObject features = readJsonObject(dir, QStringLiteral("processor_config.json"), false)
                               .value(QStringLiteral("feature_extractor"))
                               .toObject();
    // An empty object stands for a missing file as well as for one without "feature_extractor", so
    // both lead to the second file. If that gives nothing either, the fallbacks below apply.
    if (features.isEmpty())
        features = readJsonObject(dir, QStringLiteral("preprocessor_config.json"), false);
    c.sampleRate = intValue(features, "sampling_rate", 16000, 16000, 16000);
    c.melBands = intValue(features, "feature_size", 128, 1, 1024);
    c.fftSize = intValue(features, "n_fft", 512, 16, 8192);
    c.hop = intValue(features, "hop_length", 160, 1, 8192);
    c.windowLength = intValue(features, "win_length", 400, 1, 8192);
    c.preemphasis = float(numberValue(features, "preemphasis", 0.97, 0.0, 1.0));
    // The mel range is not read from the settings: it spans 0 Hz to half the sample rate, 8000 Hz
    // at 16000.
    c.lowFrequency = 0;
    c.highFrequency = c.sampleRate / 2.0;
    if (intValue(enc, "num_mel_bins", c.melBands, 1, 1024) != c.melBands)
        damaged(QStringLiteral("Encoder und Merkmale passen nicht zusammen"));

    c.predictionWidth = intValue(root, "decoder_hidden_size", 0, 1, ParakeetConfig::maxWidth);
    c.predictionLayers = intValue(root, "num_decoder_layers", 0, 1, 16);
    c.jointWidth = c.predictionWidth; // unless the projections say otherwise (see ParakeetModelFile::read)
    // The vocabulary size counts the blank, which must come last.
    const int withBlank = intValue(root, "vocab_size", 0, 2, ParakeetConfig::maxVocabulary + 1);
    // With vocab_size 8193 there are 8192 pieces with ids 0 to 8191, and the blank must have id
    // 8192. The upper limit above is one higher than maxVocabulary for the same reason.
    c.vocabularySize = withBlank - 1;
    if (intValue(root, "blank_token_id", c.vocabularySize, 0, withBlank - 1) != c.vocabularySize)
        damaged(QStringLiteral("das Leerzeichen-Token steht nicht am Ende des Vokabulars"));
    const QString activation = root.value(QStringLiteral("hidden_act")).toString(QStringLiteral("relu"));
    if (activation != QLatin1String("relu"))
        damaged(QStringLiteral("die Aktivierung „%1“ wird nicht unterstützt").arg(activation));
    setDurations(c, root.value(QStringLiteral("durations")).toArray());
    c.maxSymbols = intValue(root, "max_symbols_per_step", 10, 1, 1000);

    // The pieces: tokenizer.json's vocabulary, as piece → id or as [piece, score] by id.
    const QJsonObject tokenizer = readJsonObject(dir, QStringLiteral("tokenizer.json"), true);
    const QJsonValue vocab =
        tokenizer.value(QStringLiteral("model")).toObject().value(QStringLiteral("vocab"));
    // Optional entries tell an id that was never named from one whose piece is an empty string.
    std::vector<std::optional<QString>> pieces(size_t(c.vocabularySize));
    // Files a piece under its id. An id beyond the pieces is passed over, while one that is no
    // whole number from 0 up counts as damage. A second piece with the same id replaces the first.
    const auto place = [&](const QJsonValue& id, const QString& piece) {
        // Ids past the pieces (the blank, added tokens) are not the decoder's.
        if (const auto at = Json::wholeWithin(id, 0, c.vocabularySize - 1))
            pieces[size_t(*at)] = piece;
        else if (!Json::wholeWithin(id, 0, std::numeric_limits<int32_t>::max()))
            damaged(QStringLiteral("tokenizer.json nennt eine ungültige Nummer"));
    };
    if (vocab.isObject()) {
        const QJsonObject map = vocab.toObject();
        // A QJsonObject is ordered by key, not by id, so the pieces arrive out of order and each
        // has to be placed by its value.
        for (auto it = map.begin(); it != map.end(); ++it)
            place(it.value(), it.key());
    } else {
        // A missing vocab also lands here as an empty list; nothing is placed, and the count below
        // reports 0 pieces.
        const QJsonArray list = vocab.toArray();
        for (qsizetype i = 0; i < list.size(); ++i)
            place(QJsonValue(double(i)), list.at(i).toArray().at(0).toString());
    }
    // Counting filled slots instead of entries finds gaps: if two pieces share an id, they fill
    // one slot and cannot make up for a missing id.
    qsizetype found = 0;
    for (const std::optional<QString>& piece : pieces)
        found += piece ? 1 : 0;
    if (found != c.vocabularySize)
        damaged(QStringLiteral("das Vokabular hat %1 statt %2 Einträge").arg(found).arg(c.vocabularySize));
    // The matching count means every optional holds a value, so each can be dereferenced;
    // appending in slot order makes the list index the token id.
    for (const std::optional<QString>& piece : pieces)
        vocabularyOut << *piece;
}

} // namespace SesviraKit::Parakeet
