#include "SesviraKit/transcription/EncoderPrecision.h"

#include "SesviraKit/inference/diarization/DiarizationEmbedding.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"
#include "SesviraKit/inference/parakeet/ParakeetModel.h"
#include "SesviraKit/inference/whisper/WhisperModel.h"

namespace SesviraKit {

std::vector<EncoderPrecision> encoderPrecisions() {
    const auto entry = [](const char* network, Neural::Precision precision) {
        return EncoderPrecision{QString::fromLatin1(network),
                                QString::fromLatin1(Neural::precisionName(precision)),
                                QString::fromLatin1(Neural::precisionKernel(precision))};
    };
    return {entry("Whisper", WhisperModel::chosenEncoderPrecision()),
            entry("Parakeet", ParakeetModel::chosenEncoderPrecision()),
            entry("Stimmerkennung", Diarization::EmbeddingNetwork::chosenPrecision())};
}

} // namespace SesviraKit
