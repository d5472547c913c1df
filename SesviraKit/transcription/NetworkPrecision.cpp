/*
 * Builds a table of four rows that tells which arithmetic each network is set to use, asking the
 * model classes for their current choice at each call. The two encoders supply a plan with
 * separate precisions for products and attention, while the voice embedding has only one
 * precision. The language model's row is put together by hand because its kernel name comes from
 * the quantised code.
 */
#include "SesviraKit/transcription/NetworkPrecision.h"

#include "SesviraKit/inference/diarization/DiarizationEmbedding.h"
#include "SesviraKit/inference/llm/LanguageModel.h"
#include "SesviraKit/inference/llm/QuantizedLinear.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"
#include "SesviraKit/inference/parakeet/ParakeetModel.h"
#include "SesviraKit/inference/whisper/WhisperModel.h"

namespace SesviraKit {

std::vector<NetworkPrecision> networkPrecisions() {
    const auto entry = [](const char* network, Neural::Precision precision, const char* attention) {
        return NetworkPrecision{
            QString::fromLatin1(network), QString::fromLatin1(Neural::precisionName(precision)),
            QString::fromLatin1(Neural::precisionKernel(precision)), QString::fromLatin1(attention)};
    };
    // The kernel name follows from the plan's products alone; the attention precision is only
    // named, so an attention kernel that differs doesn't show.
    const auto planned = [&](const char* network, const Neural::PrecisionPlan& plan) {
        return entry(network, plan.products, Neural::precisionName(plan.attention));
    };
    return {planned("Whisper", WhisperModel::chosenEncoderPlan()),
            planned("Parakeet", ParakeetModel::chosenEncoderPlan()),
            entry("Stimmerkennung", Diarization::EmbeddingNetwork::chosenPrecision(), ""),
            // The catalogue's models are 4-bit; the kernel multiplies them with int8 activations
            // ("float32": dequantised, where no integer kernel runs).
            NetworkPrecision{
                QStringLiteral("Sprachmodell"), QStringLiteral("4 Bit"),
                QString::fromLatin1(quantizedKernelName()),
                QString::fromLatin1(Neural::precisionName(LanguageModel::chosenAttentionPrecision()))}};
}

} // namespace SesviraKit
