#pragma once

#include <cstddef>
#include <vector>

namespace SesviraKit {

// A small energy detector that cuts audio into stretches of at most one model window, cutting in
// the quietest place, and leaves out stretches without any voiced frame.
class WhisperVoiceActivity {
public:
    struct Chunk {
        size_t begin = 0; // samples
        size_t end = 0;
    };
    static constexpr size_t frameLength = 1600; // 100 ms at 16 kHz

    static std::vector<Chunk> chunks(const std::vector<float>& samples, size_t maxLength, size_t minLength);
    // Per-frame voiced flags and the threshold used.
    static std::vector<bool> voicedFrames(const std::vector<float>& samples, float* threshold = nullptr);
};

} // namespace SesviraKit
