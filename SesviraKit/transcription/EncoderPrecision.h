#pragma once

#include <QString>

#include <vector>

namespace SesviraKit {

// What an on-device network's products compute in on this processor, as a load now chooses its plan:
// "float32", "bfloat16" or "int8", the instructions that run it, and its attention's precision
// (empty for a network without attention).
struct EncoderPrecision {
    QString network, precision, kernel, attention;
};
// Whisper's and Parakeet's encoders and the voice embedding.
std::vector<EncoderPrecision> encoderPrecisions();

} // namespace SesviraKit
