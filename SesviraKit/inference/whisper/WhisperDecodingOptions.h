#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace SesviraKit {

// How the recogniser decodes a file. The defaults are the settings the Whisper engine passes.
struct WhisperDecodingOptions {
    enum class Task { transcribe, translate };
    enum class Chunking { none, voiceActivity };

    Task task = Task::transcribe;
    // Two-letter code; absent: detected from the first voiced window when detectLanguage is on,
    // else English.
    std::optional<QString> language;
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 3;
    int sampleLength = 224;
    int topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    bool detectLanguage = false;
    bool skipSpecialTokens = true;
    bool withoutTimestamps = false;
    bool wordTimestamps = true;
    std::optional<float> maxInitialTimestamp;
    // Windows do not start within this many seconds of the end of a stretch.
    float windowClipTime = 1.0f;
    std::vector<int32_t> promptTokens;
    std::vector<int32_t> prefixTokens;
    bool suppressBlank = false;
    std::vector<int32_t> suppressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    int concurrentWorkerCount = 4;
    Chunking chunking = Chunking::voiceActivity;
    // Seed of the sampler above temperature 0, so that runs repeat.
    uint32_t seed = 0;
};

} // namespace SesviraKit
