#pragma once

#include <QString>

#include <vector>

namespace SesviraKit {

// What an on-device network's products compute in on this processor, as a load now chooses it:
// "float32", "bfloat16" or "int8", and the instructions that run it.
struct EncoderPrecision {
    QString network, precision, kernel;
};
// Whisper's and Parakeet's encoders and the voice embedding.
std::vector<EncoderPrecision> encoderPrecisions();

} // namespace SesviraKit
