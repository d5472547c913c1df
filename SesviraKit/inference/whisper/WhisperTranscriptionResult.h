#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace SesviraKit {

struct WhisperWordTiming {
    QString word;
    std::vector<int32_t> tokens;
    float start = 0; // seconds from the start of the file
    float end = 0;
    float probability = 0; // 0…1
};

struct WhisperSegment {
    int id = 0;
    float start = 0; // seconds from the start of the file
    float end = 0;
    QString text;
    std::vector<int32_t> tokens;
    float temperature = 0;
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    std::optional<std::vector<WhisperWordTiming>> words;
};

// One transcribed window of the file's voice; its stretches may lie apart on the file.
struct WhisperTranscriptionResult {
    QString text;
    std::vector<WhisperSegment> segments;
    QString language;
};

struct WhisperLanguageDetection {
    QString language;
    std::map<QString, float> probabilities;
};

} // namespace SesviraKit
