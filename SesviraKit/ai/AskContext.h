#pragma once

#include "SesviraKit/library/Recording.h"

#include <QString>

#include <vector>

namespace SesviraKit {

// One source recording of an answer; `number` is what stands in square brackets.
struct AskSource {
    int number = 0;
    Recording recording;

    friend bool operator==(const AskSource&, const AskSource&) = default;
};

size_t qHash(const AskSource& source, size_t seed = 0) noexcept;

// Excerpts from the recordings for a question: one block per source, headed "[n] Aufnahme „…“ vom …".
struct AskContext {
    QString text;
    std::vector<AskSource> sources;
};

} // namespace SesviraKit
