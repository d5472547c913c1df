#pragma once

#include <QJsonObject>
#include <QString>

#include <vector>

class QDir;
class QJsonArray;

namespace SesviraKit {

// The settings of a Parakeet model: front end, encoder and transducer, read from either published
// layout (ParakeetNemoConfig, ParakeetTransformersConfig).
struct ParakeetConfig {
    int sampleRate = 16000;
    int windowLength = 400; // samples
    int hop = 160;
    int fftSize = 512;
    int melBands = 128;
    float preemphasis = 0.97f;
    double lowFrequency = 0;
    double highFrequency = 8000;
    float logGuard = 5.9604645e-08f; // 2^-24
    bool normalizePerBand = true;

    int layers = 0;
    int modelWidth = 0;
    int heads = 0;
    int convolutionKernel = 9;
    int subsamplingChannels = 0;
    int subsampling = 8;
    bool xscaling = false;

    int predictionWidth = 0;
    int predictionLayers = 0;
    int jointWidth = 0;
    int vocabularySize = 0; // without the blank, which comes last
    std::vector<int> durations;
    int maxSymbols = 10;

    static constexpr int maxLayers = 64;
    static constexpr int maxWidth = 8192;
    static constexpr int maxVocabulary = 262144;
};

namespace Parakeet {

// Throws the German error of a damaged model folder.
[[noreturn]] void damaged(const QString& detail);

// A whole number of the settings. An absent one takes the fallback only where that is a sane value
// itself: a width or count the loader divides or allocates by has none.
int intValue(const QJsonObject& object, const char* key, int fallback, int low, int high);
double numberValue(const QJsonObject& object, const char* key, double fallback, double low, double high);

// A JSON object file of the folder (at most 64 MB); an absent one that is not required is empty.
QJsonObject readJsonObject(const QDir& dir, const QString& name, bool required);

// Whether config.json is a transformers ParakeetForTDT checkpoint's rather than NeMo's.
bool isTransformersLayout(const QJsonObject& root);

// The durations of the token-and-duration decoder: whole frames, at least one advancing.
void setDurations(ParakeetConfig& c, const QJsonArray& durations);

} // namespace Parakeet

} // namespace SesviraKit
