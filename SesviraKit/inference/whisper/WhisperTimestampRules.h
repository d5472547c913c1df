#pragma once

#include "WhisperVocabulary.h"

#include <optional>
#include <vector>

namespace SesviraKit {

// The logit rules that keep Whisper's time tokens well-formed, as OpenAI's decoder applies them: a
// window starts with a time token, time tokens come in pairs (a lone one is followed by another
// time token or the end), times never go back, and a time token wins over text when the time
// tokens together are likelier than every single text token. A window may end after text: that
// unfinished segment is left for the next window.
class WhisperTimestampRules {
public:
    // Sets forbidden entries of logits [vocabulary size] to -infinity. sampled: the tokens chosen
    // so far in this window (prompt excluded). maxInitial: latest allowed first time token.
    static void apply(std::vector<float>& logits, const std::vector<int32_t>& sampled,
                      const WhisperVocabulary& vocab, std::optional<float> maxInitial);
    // The special tokens that never appear in decoded text.
    static void suppressSpecials(std::vector<float>& logits, const WhisperVocabulary& vocab);
};

} // namespace SesviraKit
