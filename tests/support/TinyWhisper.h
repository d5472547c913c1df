#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// Tiny Whisper models in the real GGML file layout with random weights, and the NumPy reference
// that runs the same file.
namespace TinyWhisper {

struct Spec {
    int32_t nVocab = 51865;
    int32_t nAudioCtx = 1500;
    int32_t state = 16;
    int32_t heads = 2;
    int32_t audioLayers = 2;
    int32_t textCtx = 448;
    int32_t textLayers = 2;
    int32_t nMels = 80;
    bool half = false;
    // Matrices rounded to half but stored as f32: the same numbers as a half file of this seed.
    bool halfValues = false;
    uint32_t seed = 7;
    float weightScale = 1.0f;
};

struct Layout {
    QByteArray bytes;
    qsizetype hyperparametersEnd = 0;
    qsizetype filtersEnd = 0;
    qsizetype vocabularyEnd = 0;
    qsizetype firstTensorData = 0;
};

Layout build(const Spec& spec);
QString write(const QString& path, const Spec& spec);

// Runs the NumPy reference with the given arguments; false (and a failure of the current test)
// when it does not succeed. Its standard output lands in output when given.
bool reference(const QStringList& arguments, QString* output = nullptr);

void writeFloats(const QString& path, const std::vector<float>& values);
std::vector<float> readFloats(const QString& path);
// The largest absolute difference of two equally long lists; infinite when their lengths differ.
double maxDifference(const std::vector<float>& a, const std::vector<float>& b);

// A test signal: a few tones with a slow glide and some noise, at 16 kHz.
std::vector<float> signal(double seconds, uint32_t seed = 3);

} // namespace TinyWhisper
