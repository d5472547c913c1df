/*
 * Fills a ParakeetConfig and the vocabulary from one parsed JSON object, going from the front end
 * through the encoder to the decoder, the joint and the decoding settings. The order matters: the
 * sample rate turns seconds into samples, and the mel bands, vocabulary size and durations read
 * first are what later entries are compared with. A contradiction between sections ends in
 * damaged(). Pieces are appended to the caller's list without clearing it, so it has to come in
 * empty.
 */
#include "SesviraKit/inference/parakeet/ParakeetNemoConfig.h"

#include <QJsonArray>

#include <cmath>

namespace SesviraKit::Parakeet {

void readNemoConfig(const QJsonObject& root, ParakeetConfig& c, QStringList& vocabularyOut) {
    // "decoding" is not required here: without it the object below is empty, and its settings come
    // from the joint section or from the fallbacks.
    for (const char* section : {"preprocessor", "encoder", "decoder", "joint"}) {
        if (!root.value(QLatin1String(section)).isObject())
            damaged(QStringLiteral("der Abschnitt „%1“ fehlt").arg(QLatin1String(section)));
    }
    const QJsonObject pre = root.value(QStringLiteral("preprocessor")).toObject();
    const QJsonObject enc = root.value(QStringLiteral("encoder")).toObject();
    const QJsonObject dec = root.value(QStringLiteral("decoder")).toObject();
    const QJsonObject joint = root.value(QStringLiteral("joint")).toObject();
    const QJsonObject decoding = root.value(QStringLiteral("decoding")).toObject();

    // Minimum and maximum are both 16000, so this is the one rate accepted.
    c.sampleRate = intValue(pre, "sample_rate", 16000, 16000, 16000);
    // Seconds become samples: 0.025 × 16000 = 400 for the window and 0.01 × 16000 = 160 for the
    // hop. Rounding matters because a product just below a whole number would lose a sample if
    // truncated.
    c.windowLength = int(std::lround(numberValue(pre, "window_size", 0.025, 0.001, 0.2) * c.sampleRate));
    c.hop = int(std::lround(numberValue(pre, "window_stride", 0.01, 0.001, 0.2) * c.sampleRate));
    c.fftSize = intValue(pre, "n_fft", 512, 16, 8192);
    c.melBands = intValue(pre, "features", 128, 1, 1024);
    c.preemphasis = float(numberValue(pre, "preemph", 0.97, 0.0, 1.0));
    c.lowFrequency = numberValue(pre, "lowfreq", 0.0, 0.0, c.sampleRate / 2.0);
    c.highFrequency = numberValue(pre, "highfreq", c.sampleRate / 2.0, 1.0, c.sampleRate / 2.0);
    c.logGuard = float(numberValue(pre, "log_zero_guard_value", std::ldexp(1.0, -24), 1e-30, 1.0));
    const QString normalize = pre.value(QStringLiteral("normalize")).toString(QStringLiteral("per_feature"));
    if (normalize != QLatin1String("per_feature"))
        damaged(QStringLiteral("die Normalisierung „%1“ wird nicht unterstützt").arg(normalize));

    // The fallback 0 lies below the minimum of 1, so layers, width and heads have no usable
    // default, unlike the kernel size.
    c.layers = intValue(enc, "n_layers", 0, 1, ParakeetConfig::maxLayers);
    c.modelWidth = intValue(enc, "d_model", 0, 1, ParakeetConfig::maxWidth);
    c.heads = intValue(enc, "n_heads", 0, 1, 256);
    c.convolutionKernel = intValue(enc, "conv_kernel_size", 9, 1, 255);
    c.subsampling = intValue(enc, "subsampling_factor", 8, 8, 8);
    c.subsamplingChannels = intValue(enc, "subsampling_conv_channels", 256, 1, ParakeetConfig::maxWidth);
    // Absent means off, as NeMo's v3 configuration and parakeet-mlx have it.
    c.xscaling = enc.value(QStringLiteral("xscaling")).toBool(false);
    // The fallback is the value compared with, so an absent feat_in agrees by itself; num_classes
    // and num_extra_outputs below work the same way.
    if (intValue(enc, "feat_in", c.melBands, 1, 1024) != c.melBands)
        damaged(QStringLiteral("Encoder und Merkmale passen nicht zusammen"));

    const QJsonObject prednet = dec.value(QStringLiteral("prednet")).toObject();
    c.predictionWidth = intValue(prednet, "pred_hidden", 0, 1, ParakeetConfig::maxWidth);
    c.predictionLayers = intValue(prednet, "pred_rnn_layers", 0, 1, 16);
    c.vocabularySize = intValue(dec, "vocab_size", 0, 1, ParakeetConfig::maxVocabulary);
    const QJsonObject jointnet = joint.value(QStringLiteral("jointnet")).toObject();
    c.jointWidth = intValue(jointnet, "joint_hidden", 0, 1, ParakeetConfig::maxWidth);
    if (intValue(joint, "num_classes", c.vocabularySize, 1, ParakeetConfig::maxVocabulary) !=
        c.vocabularySize)
        damaged(QStringLiteral("Decoder und Joint nennen verschiedene Vokabulargrößen"));

    const QJsonArray vocabulary = joint.value(QStringLiteral("vocabulary")).toArray();
    if (vocabulary.size() != c.vocabularySize)
        damaged(QStringLiteral("das Vokabular hat %1 statt %2 Einträge")
                    .arg(vocabulary.size())
                    .arg(c.vocabularySize));
    for (const QJsonValue& piece : vocabulary) {
        if (!piece.isString())
            damaged(QStringLiteral("das Vokabular enthält keinen Text"));
        // The position in the list is the token id by which the recogniser looks up text, so the
        // order must stay.
        vocabularyOut << piece.toString();
    }

    QJsonArray durations = decoding.value(QStringLiteral("durations")).toArray();
    if (durations.isEmpty())
        durations = joint.value(QStringLiteral("durations")).toArray();
    setDurations(c, durations);
    // The joint has one extra output per duration: with five durations, num_extra_outputs must be
    // 5 or absent.
    if (intValue(joint, "num_extra_outputs", int(c.durations.size()), 0, 32) != int(c.durations.size()))
        damaged(QStringLiteral("Joint und Dauern passen nicht zusammen"));
    c.maxSymbols = intValue(decoding.value(QStringLiteral("greedy")).toObject(), "max_symbols", 10, 1, 1000);
}

} // namespace SesviraKit::Parakeet
