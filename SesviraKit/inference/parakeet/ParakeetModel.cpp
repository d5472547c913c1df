/*
 * Ties the model's parts together behind one movable object. open() takes settings, vocabulary and
 * weights from ParakeetModelFile and, for a full load, derives the mel filters and window that
 * mel() needs. Audio then goes through mel(), encode() and decode(), each handing its vector to
 * the next; the decoding methods build a short-lived ParakeetDecoder over the shared settings and
 * weights, so what changes between calls lives in the caller's DecoderState.
 */
#include "SesviraKit/inference/parakeet/ParakeetModel.h"

#include "SesviraKit/inference/parakeet/ParakeetEncoder.h"
#include "SesviraKit/inference/parakeet/ParakeetFeatures.h"
#include "SesviraKit/inference/parakeet/ParakeetModelFile.h"
#include "SesviraKit/inference/parakeet/ParakeetWeights.h"

namespace SesviraKit {

// Defaulted here, where ParakeetWeights is complete: the header only declares it, and the
// unique_ptr needs the full type to delete it.
ParakeetModel::ParakeetModel() = default;
ParakeetModel::ParakeetModel(ParakeetModel&&) noexcept = default;
ParakeetModel& ParakeetModel::operator=(ParakeetModel&&) noexcept = default;
ParakeetModel::~ParakeetModel() = default;

ParakeetModel ParakeetModel::load(const QString& folder) {
    return open(folder, true);
}

ParakeetModel::Config ParakeetModel::inspect(const QString& folder) {
    return open(folder, false).config_;
}

ParakeetModel ParakeetModel::open(const QString& folder, bool mapWeights) {
    ParakeetModelFile file = ParakeetModelFile::read(folder, mapWeights);
    ParakeetModel model;
    model.config_ = std::move(file.config);
    model.vocabulary_ = std::move(file.vocabulary);
    model.weights_ = std::move(file.weights);
    // An inspection stops here: its filters and window stay empty, as only the settings are
    // wanted.
    if (!mapWeights)
        return model;
    const Config& c = model.config_;
    model.melFilters_ =
        ParakeetFeatures::melFilters(c.melBands, c.fftSize, c.sampleRate, c.lowFrequency, c.highFrequency);
    model.window_ = ParakeetFeatures::window(c.fftSize, c.windowLength);
    return model;
}

// A moved-from model has no weights, so its Packing holds nothing.
ParakeetModel::Packing::Packing(const ParakeetModel& model)
    : use_(model.weights_ ? &model.weights_->packing : nullptr) {}

size_t ParakeetModel::packedBytes() const {
    return weights_ ? weights_->packing.bytes() : 0;
}

// int8 where the processor runs it: the fastest, within the bar of the tests.
Neural::PrecisionPlan ParakeetModel::chosenEncoderPlan() {
    return Neural::choosePlan({Neural::Precision::Int8, Neural::Precision::BFloat16});
}

Neural::Precision ParakeetModel::encoderPrecision() const {
    return weights_ ? weights_->plan.products : Neural::Precision::Float32;
}

std::vector<float> ParakeetModel::mel(const float* samples, size_t count) const {
    return ParakeetFeatures::compute(config_, melFilters_, window_, samples, count);
}

std::vector<float> ParakeetModel::encode(const std::vector<float>& features, size_t melFrames,
                                         size_t* framesOut, ParakeetStageTimes* stages) const {
    // Must outlive the encode() call below, whose products read the packed matrices. If the caller
    // already holds a Packing, this one only shares it.
    const Packing packing(*this);
    return ParakeetEncoder(config_, *weights_).encode(features, melFrames, framesOut, stages);
}

// Dereferences the weights, so a moved-from model must not get here.
ParakeetDecoder ParakeetModel::decoder() const {
    return ParakeetDecoder(config_, *weights_);
}

ParakeetModel::DecoderState ParakeetModel::makeDecoderState() const {
    return decoder().makeDecoderState();
}

void ParakeetModel::predict(DecoderState& state, int token) const {
    decoder().predict(state, token);
}

std::vector<float> ParakeetModel::projectEncoder(const std::vector<float>& encoded, size_t frames) const {
    return decoder().projectEncoder(encoded, frames);
}

std::vector<float> ParakeetModel::joint(const float* projectedFrame, const DecoderState& state) const {
    return decoder().joint(projectedFrame, state);
}

std::vector<ParakeetModel::Token> ParakeetModel::decode(const std::vector<float>& encoded, size_t frames,
                                                        DecoderState& state) const {
    return decoder().decode(encoded, frames, state);
}

} // namespace SesviraKit
