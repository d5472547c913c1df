#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SesviraKit {

// Whisper's byte-level vocabulary with its special tokens: end of text, start of transcript, one
// token per language, the task tokens, no-speech, no-timestamps and the time tokens in 20 ms steps.
class WhisperVocabulary {
public:
    WhisperVocabulary() = default;
    WhisperVocabulary(std::vector<std::string> tokens, int32_t size);

    static const std::vector<std::string>& languageCodes();

    int32_t size() const { return size_; }
    bool isMultilingual() const { return size_ >= 51865; }
    int languageCount() const { return languageCount_; }

    int32_t endOfText = 50256;
    int32_t startOfTranscript = 50257;
    int32_t firstLanguage = 50258;
    int32_t translate = 50357;
    int32_t transcribe = 50358;
    int32_t startOfLm = 50359;
    int32_t startOfPrevious = 50360;
    int32_t noSpeech = 50361;
    int32_t noTimestamps = 50362;
    int32_t timestampBegin = 50363;

    std::optional<int32_t> languageToken(const std::string& code) const;
    std::optional<std::string> languageCode(int32_t token) const;

    bool isTimestamp(int32_t token) const { return token >= timestampBegin && token < size_; }
    bool isSpecial(int32_t token) const { return token >= endOfText; }
    float seconds(int32_t timestamp) const { return float(timestamp - timestampBegin) * 0.02f; }

    // The token's bytes; special tokens read like "<|de|>" or "<|1.24|>".
    std::string text(int32_t token) const;
    std::string decode(const std::vector<int32_t>& tokens, bool skipSpecial) const;

private:
    std::vector<std::string> tokens_;
    int32_t size_ = 0;
    int languageCount_ = 0;
};

} // namespace SesviraKit
