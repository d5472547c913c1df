#include "WhisperTimestampRules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace SesviraKit {

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

void forbid(std::vector<float>& logits, size_t begin, size_t end) {
    std::fill(logits.begin() + long(std::min(begin, logits.size())),
              logits.begin() + long(std::min(end, logits.size())), minusInfinity);
}

} // namespace

void WhisperTimestampRules::suppressSpecials(std::vector<float>& logits, const WhisperVocabulary& vocab) {
    // Everything between end of text and the first time token except end of text itself.
    forbid(logits, size_t(vocab.endOfText) + 1, size_t(vocab.timestampBegin));
}

void WhisperTimestampRules::apply(std::vector<float>& logits, const std::vector<int32_t>& sampled,
                                  const WhisperVocabulary& vocab, std::optional<float> maxInitial) {
    const size_t begin = size_t(vocab.timestampBegin), eot = size_t(vocab.endOfText);
    logits[size_t(vocab.noTimestamps)] = minusInfinity;

    const size_t n = sampled.size();
    const bool lastWasTimestamp = n >= 1 && vocab.isTimestamp(sampled[n - 1]);
    const bool penultimateWasTimestamp = n < 2 || vocab.isTimestamp(sampled[n - 2]);
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp)
            forbid(logits, begin, logits.size()); // a pair just closed: text or the end follow
        else
            forbid(logits, 0, eot); // a lone time token: another one or the end follow
    }

    // Time never goes back, and a segment that just opened cannot close at the same time.
    for (size_t i = n; i-- > 0;) {
        if (vocab.isTimestamp(sampled[i])) {
            size_t last = size_t(sampled[i]);
            if (!(lastWasTimestamp && !penultimateWasTimestamp))
                ++last;
            forbid(logits, begin, last);
            break;
        }
    }

    if (n == 0) {
        forbid(logits, 0, begin);
        if (maxInitial)
            forbid(logits, begin + size_t(std::lround(*maxInitial / 0.02f)) + 1, logits.size());
    }

    // When the time tokens together are likelier than any single text token, take a time token.
    float timePeak = minusInfinity;
    for (size_t i = begin; i < logits.size(); ++i)
        timePeak = std::max(timePeak, logits[i]);
    if (timePeak == minusInfinity)
        return;
    float timeSum = 0;
    for (size_t i = begin; i < logits.size(); ++i)
        if (logits[i] != minusInfinity)
            timeSum += std::exp(logits[i] - timePeak);
    float maxText = minusInfinity;
    for (size_t i = 0; i < begin; ++i)
        maxText = std::max(maxText, logits[i]);
    if (timePeak + std::log(timeSum) > maxText)
        forbid(logits, 0, begin);
}

} // namespace SesviraKit
