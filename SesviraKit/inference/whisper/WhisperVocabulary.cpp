/*
 * Translates Whisper token numbers into text and language codes, and language codes into token
 * numbers. The constructor fixes the special token numbers from the vocabulary size alone, and the
 * lookups compare against them. Below the multilingual size the header's defaults stay and the
 * language count is 0, so both language lookups find nothing.
 */
#include "WhisperVocabulary.h"

#include <cstdio>

namespace SesviraKit {

const std::vector<std::string>& WhisperVocabulary::languageCodes() {
    // Token order of the multilingual models; "yue" exists from large-v3 on.
    static const std::vector<std::string> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return codes;
}

WhisperVocabulary::WhisperVocabulary(std::vector<std::string> tokens, int32_t size)
    : tokens_(std::move(tokens))
    , size_(size) {
    if (isMultilingual()) {
        // The size tells how many languages the model has: 51865 gives 51865 - 51765 - 1 = 99, so
        // shift is 1 and the time tokens begin at 50364; 51866 gives 100, shift 2 and 50365. The
        // min keeps a larger size from indexing past the code list.
        languageCount_ = std::min<int>(int(languageCodes().size()), size - 51765 - 1);
        const int shift = languageCount_ - 98;
        endOfText = 50257;
        startOfTranscript = 50258;
        firstLanguage = 50259;
        translate = 50357 + shift;
        transcribe = 50358 + shift;
        startOfLm = 50359 + shift;
        startOfPrevious = 50360 + shift;
        noSpeech = 50361 + shift;
        noTimestamps = 50362 + shift;
        timestampBegin = 50363 + shift;
    }
}

std::optional<int32_t> WhisperVocabulary::languageToken(const std::string& code) const {
    for (int i = 0; i < languageCount_; ++i)
        if (languageCodes()[size_t(i)] == code)
            return firstLanguage + i;
    return std::nullopt;
}

std::optional<std::string> WhisperVocabulary::languageCode(int32_t token) const {
    const int index = token - firstLanguage;
    if (index < 0 || index >= languageCount_)
        return std::nullopt;
    return languageCodes()[size_t(index)];
}

std::string WhisperVocabulary::text(int32_t token) const {
    if (token < 0 || token >= size_)
        return {};
    // Numbers below end of text are ordinary tokens; where the token list is shorter than that,
    // the text is empty instead of a read past its end.
    if (token < endOfText)
        return size_t(token) < tokens_.size() ? tokens_[size_t(token)] : std::string();
    if (isTimestamp(token)) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "<|%.2f|>", double(seconds(token)));
        return buffer;
    }
    if (auto code = languageCode(token))
        return "<|" + *code + "|>";
    if (token == endOfText)
        return "<|endoftext|>";
    if (token == startOfTranscript)
        return "<|startoftranscript|>";
    if (token == translate)
        return "<|translate|>";
    if (token == transcribe)
        return "<|transcribe|>";
    if (token == startOfLm)
        return "<|startoflm|>";
    if (token == startOfPrevious)
        return "<|startofprev|>";
    if (token == noSpeech)
        return "<|nospeech|>";
    if (token == noTimestamps)
        return "<|notimestamps|>";
    return "<|extra|>";
}

// Joins the raw bytes of the tokens. A character may be spread over several of them, so only the
// joined result can be read as UTF-8. skipSpecial drops the time tokens too, as they lie above end
// of text.
std::string WhisperVocabulary::decode(const std::vector<int32_t>& tokens, bool skipSpecial) const {
    std::string out;
    for (int32_t t : tokens) {
        if (skipSpecial && isSpecial(t))
            continue;
        out += text(t);
    }
    return out;
}

} // namespace SesviraKit
