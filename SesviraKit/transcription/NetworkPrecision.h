#pragma once

#include <QString>

#include <vector>

namespace SesviraKit {

// What an on-device network's products compute in on this processor, as a load now chooses its plan:
// "float32", "bfloat16" or "int8" ("4 Bit" for the language model's weights), the instructions that
// run it, and its attention's precision (empty for a network without attention).
struct NetworkPrecision {
    QString network, precision, kernel, attention;
};
// Whisper's and Parakeet's encoders, the voice embedding and the local language model.
std::vector<NetworkPrecision> networkPrecisions();

} // namespace SesviraKit
