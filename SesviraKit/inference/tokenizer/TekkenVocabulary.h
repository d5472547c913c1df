#pragma once

#include <QJsonObject>
#include <QString>

namespace SesviraKit {

// Mistral's own tokenizer file, tekken.json: a byte-level BPE vocabulary given as base64 token
// bytes with their ranks (the rank orders the merges, as in tiktoken), a table of special tokens
// that take the first ids, the pre-tokenising pattern and the sizes. Read into the form of a
// tokenizer.json with the same meaning: ids are rank + the number of special tokens, every split of
// a token into two tokens is a merge ordered by the token's rank, specials are added tokens, and
// encoding with special tokens starts with "<s>". The file is outside input: every size, rank and
// text is checked; damage is a German SesviraError.
class TekkenVocabulary {
public:
    static QJsonObject readAsTokenizerJson(const QString& path);
};

} // namespace SesviraKit
