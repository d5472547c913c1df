/*
 * Turns text into token ids and back. Encoding first cuts the added tokens out of the raw text;
 * each stretch between them is normalised, split into words and merged into ids by bpe, and the
 * special tokens come last. Decoding looks up the text of each id and passes the list of texts
 * through the decoders in their order, each working on what the one before left. The methods are
 * const and share the loaded data; what changes during encoding is bpe's word cache, which a mutex
 * guards.
 */
#include "Tokenizer.h"

#include "TokenizerData.h"

#include <QByteArray>
#include <QRegularExpression>

#include <algorithm>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <variant>

namespace SesviraKit {

using namespace TokenizerParts;

namespace {

// Limits the number of words, not their bytes. On reaching it bpe empties the whole cache, so no
// order of use has to be kept.
constexpr size_t maxCachedWords = 200000;

// The printable stand-ins of byte-level BPE: bytes that are printable Latin-1 stand for themselves,
// the rest take the code points from 256 on, in byte order.
struct ByteMap {
    char32_t toChar[256];
    std::unordered_map<char32_t, uint8_t> toByte;
    ByteMap() {
        int next = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            toChar[b] = printable ? char32_t(b) : char32_t(256 + next++);
            toByte[toChar[b]] = uint8_t(b);
        }
    }
};

// Built on first use; the language makes the initialisation of a local static safe across threads.
const ByteMap& byteMap() {
    static const ByteMap map;
    return map;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += char(0xe0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3f));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

// Splits UTF-8 into its characters (a broken byte stands alone).
std::vector<std::string> characters(const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The leading bits of the first byte give the length: 110 means two bytes, 1110 three,
        // 11110 four. The bytes that follow are not examined.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A character cut off by the end of the string is taken byte by byte, so substr never
        // returns less than n bytes and i stays in step.
        if (i + n > s.size())
            n = 1;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// Each character of the result stands for one byte of the piece, so when bpe later splits the word
// into characters it starts from single bytes. "é" is C3 A9 in UTF-8 and becomes the two
// characters "Ã©".
std::string toByteLevel(const QString& piece) {
    const QByteArray utf8 = piece.toUtf8();
    std::string out;
    for (char c : utf8)
        appendUtf8(out, byteMap().toChar[static_cast<unsigned char>(c)]);
    return out;
}

// A stretch of the text that either matched the pattern or lies between matches. In order, the
// pieces spell the whole input; empty ones are left out.
struct Piece {
    QString text;
    bool isMatch = false;
};

std::vector<Piece> splitByPattern(const QString& s, const Pattern& p) {
    std::vector<Piece> out;
    qsizetype last = 0;
    const auto add = [&](qsizetype from, qsizetype to, bool match) {
        if (to > from)
            out.push_back({s.mid(from, to - from), match});
    };
    if (p.isRegex) {
        auto it = p.regex.globalMatch(s);
        while (it.hasNext()) {
            const auto m = it.next();
            // An empty match separates nothing here. Skipping it leaves `last` alone, so the text
            // around it stays in one piece.
            if (m.capturedLength() == 0)
                continue;
            add(last, m.capturedStart(), false);
            add(m.capturedStart(), m.capturedEnd(), true);
            last = m.capturedEnd();
        }
    } else if (!p.text.isEmpty()) {
        // The search goes on behind the last match, so matches do not overlap: "aaa" cut by "aa"
        // gives the match "aa" and the rest "a".
        for (qsizetype at = s.indexOf(p.text); at >= 0; at = s.indexOf(p.text, last)) {
            add(last, at, false);
            add(at, at + p.text.size(), true);
            last = at + p.text.size();
        }
    }
    add(last, s.size(), false);
    return out;
}

// Decides where the matches go. For "a-b" cut at "-", isolated gives "a", "-", "b"; removed gives
// "a", "b"; mergedWithPrevious gives "a-", "b"; mergedWithNext gives "a", "-b".
std::vector<QString> applyBehavior(std::vector<Piece> pieces, PreTokenizer::Behavior behavior, bool invert) {
    // Inverted, the pattern describes the words themselves and the text between the matches plays
    // the separator.
    if (invert)
        for (Piece& p : pieces)
            p.isMatch = !p.isMatch;
    std::vector<QString> out;
    using B = PreTokenizer::Behavior;
    bool pendingNext = false;
    QString carry;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        switch (behavior) {
        case B::isolated:
            out.push_back(p.text);
            break;
        case B::removed:
            if (!p.isMatch)
                out.push_back(p.text);
            break;
        case B::mergedWithPrevious:
            if (p.isMatch && !out.empty() && !pendingNext)
                out.back() += p.text;
            else
                out.push_back(p.text);
            pendingNext = false;
            break;
        case B::mergedWithNext:
            if (p.isMatch) {
                carry += p.text;
            } else {
                out.push_back(carry + p.text);
                carry.clear();
            }
            break;
        case B::contiguous:
            // Joins neighbouring matches: "a--b" gives "a", "--", "b". Every earlier piece has
            // been written to `out`, so its last entry ends with the previous match.
            if (p.isMatch && i > 0 && pieces[i - 1].isMatch && !out.empty())
                out.back() += p.text;
            else
                out.push_back(p.text);
            break;
        }
    }
    // A match at the very end has no next piece to join and would be lost without this.
    if (!carry.isEmpty())
        out.push_back(carry);
    return out;
}

// Unicode's compatibility forms make at most 18 characters of one; a normaliser that makes the
// text longer than that (a replacement of a thousand characters for every space) is damage, not
// something to allocate gigabytes for.
constexpr qsizetype maxNormalizedGrowth = 18;
// The constant part leaves room for additions that do not depend on the length, such as a
// prepended marker on a short text. Ten characters may become 10 * 18 + 1024 = 1204.
qsizetype normalizedLimit(qsizetype size) {
    return maxNormalizedGrowth * size + 1024;
}

[[noreturn]] void normalizerGrows() {
    damaged(
        QStringLiteral("tokenizer.json"),
        QStringLiteral("ein Normalisierer macht den Text mehr als %1-mal so lang").arg(maxNormalizedGrowth));
}

// Replaces every match of `pattern` by `content` (taken as it stands), failing as soon as the
// result would pass `limit`.
QString replaced(const QString& s, const Pattern& pattern, const QString& content, qsizetype limit) {
    QString out;
    qsizetype last = 0;
    const auto add = [&](qsizetype from, qsizetype to) {
        // Tested before appending, so the memory is never taken. The tail after the last match is
        // not counted here; normalize checks the full size after the step.
        if (out.size() + (to - from) + content.size() > limit)
            normalizerGrows();
        out += QStringView(s).mid(from, to - from);
        out += content;
    };
    if (pattern.isRegex) {
        auto it = pattern.regex.globalMatch(s);
        while (it.hasNext()) {
            // Unlike in splitByPattern, an empty match counts: a pattern such as "^" inserts the
            // content at that place.
            const auto m = it.next();
            add(last, m.capturedStart());
            last = m.capturedEnd();
        }
    } else if (!pattern.text.isEmpty()) {
        for (qsizetype at = s.indexOf(pattern.text); at >= 0; at = s.indexOf(pattern.text, last)) {
            add(last, at);
            last = at + pattern.text.size();
        }
    } else {
        // An empty text is found everywhere without moving forward, so it must not reach the
        // search loop above.
        return s;
    }
    out += QStringView(s).mid(last);
    return out;
}

} // namespace

// Works on the raw text, before any normaliser can change the spelling of an added token. A
// section carries either the id of an added token or, with id -1, the plain text between two of
// them.
std::vector<Section> Tokenizer::Data::splitAdded(const QString& text) const {
    std::vector<Section> out;
    // Holds the plain text since the last added token; it becomes a section when the next one is
    // found or the text ends.
    QString pending;
    qsizetype i = 0;
    const auto isWordChar = [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); };
    while (i < text.size()) {
        // The longest token that starts here and stands as a word where it must.
        const AddedToken* match = nullptr;
        // A later call overwrites an earlier match, so the longest token wins as long as the trie
        // reports shorter ones first.
        addedTrie.visit(text, i, [&](const std::vector<int32_t>& tokens, qsizetype length) {
            const qsizetype end = i + length;
            // Looks at the characters on both sides of the token. In "cats" a single-word token
            // "cat" is refused, because the "s" behind it is a word character.
            const bool alone =
                !(i > 0 && isWordChar(text[i - 1])) && !(end < text.size() && isWordChar(text[end]));
            for (const int32_t index : tokens) {
                const AddedToken& a = added[size_t(index)];
                if (!a.singleWord || alone) {
                    match = &a;
                    break;
                }
            }
        });
        if (!match) {
            pending += text[i++];
            continue;
        }
        // The spaces before the token have already been collected as plain text, so they are taken
        // back from there.
        if (match->lstrip) {
            while (!pending.isEmpty() && pending.back().isSpace())
                pending.chop(1);
        }
        if (!pending.isEmpty())
            out.push_back({-1, pending});
        pending.clear();
        out.push_back({match->id, {}});
        i += match->content.size();
        if (match->rstrip)
            while (i < text.size() && text[i].isSpace())
                ++i;
    }
    if (!pending.isEmpty())
        out.push_back({-1, pending});
    return out;
}

QString Tokenizer::Data::normalize(QString s) const {
    // Fixed once from the original length, so that several steps that each grow the text cannot
    // multiply the allowance.
    const qsizetype limit = normalizedLimit(s.size());
    for (const Normalizer& n : normalizers) {
        switch (n.kind) {
        case Normalizer::Kind::nfc:
            s = s.normalized(QString::NormalizationForm_C);
            break;
        case Normalizer::Kind::nfd:
            s = s.normalized(QString::NormalizationForm_D);
            break;
        case Normalizer::Kind::nfkc:
            s = s.normalized(QString::NormalizationForm_KC);
            break;
        case Normalizer::Kind::nfkd:
            s = s.normalized(QString::NormalizationForm_KD);
            break;
        case Normalizer::Kind::lowercase:
            s = s.toLower();
            break;
        case Normalizer::Kind::prepend:
            // Checked before the text is built. The difference cannot be negative, because s is
            // within the limit at the start and after each step.
            if (n.text.size() > limit - s.size())
                normalizerGrows();
            // An empty text stays empty, otherwise the prefix alone would yield tokens for
            // nothing.
            if (!s.isEmpty())
                s = n.text + s;
            break;
        case Normalizer::Kind::replace:
            s = replaced(s, n.pattern, n.text, limit);
            break;
        case Normalizer::Kind::strip: {
            qsizetype from = 0, to = s.size();
            if (n.left)
                while (from < to && s[from].isSpace())
                    ++from;
            if (n.right)
                while (to > from && s[to - 1].isSpace())
                    --to;
            s = s.mid(from, to - from);
            break;
        }
        }
        // Catches the steps that do not check for themselves, such as the Unicode forms and
        // lowercasing.
        if (s.size() > limit)
            normalizerGrows();
    }
    return s;
}

// Each pre-tokeniser turns the current list of pieces into the next one, so their order matters.
// `firstSection` is true only for the section that begins the text; after a leading added token it
// is already false.
std::vector<std::string> Tokenizer::Data::preTokenize(const QString& text, bool firstSection) const {
    std::vector<QString> pieces{text};
    bool byteLevel = false;
    for (const PreTokenizer& p : preTokenizers) {
        std::vector<QString> next;
        switch (p.kind) {
        case PreTokenizer::Kind::split:
            for (const QString& piece : pieces) {
                auto parts = applyBehavior(splitByPattern(piece, p.pattern), p.behavior, p.invert);
                next.insert(next.end(), parts.begin(), parts.end());
            }
            break;
        case PreTokenizer::Kind::digits: {
            for (const QString& piece : pieces) {
                auto parts =
                    applyBehavior(splitByPattern(piece, p.pattern), PreTokenizer::Behavior::isolated, false);
                next.insert(next.end(), parts.begin(), parts.end());
            }
            break;
        }
        case PreTokenizer::Kind::byteLevel:
            for (size_t i = 0; i < pieces.size(); ++i) {
                QString piece = pieces[i];
                if (p.addPrefixSpace && i == 0 && !piece.startsWith(QLatin1Char(' ')))
                    piece.prepend(QLatin1Char(' '));
                if (p.useRegex) {
                    Pattern gpt;
                    gpt.isRegex = true;
                    gpt.regex = gpt2;
                    auto parts =
                        applyBehavior(splitByPattern(piece, gpt), PreTokenizer::Behavior::isolated, false);
                    next.insert(next.end(), parts.begin(), parts.end());
                } else {
                    next.push_back(piece);
                }
            }
            byteLevel = true;
            break;
        case PreTokenizer::Kind::metaspace:
            for (size_t i = 0; i < pieces.size(); ++i) {
                QString piece = pieces[i];
                // With "▁" as the replacement, "Hello world" becomes "Hello▁world", then
                // "▁Hello▁world" if the marker is prepended, and splitting gives "▁Hello" and
                // "▁world".
                piece.replace(QLatin1Char(' '), p.replacement);
                const bool prepend = p.prependScheme == QLatin1String("always") ||
                                     (p.prependScheme == QLatin1String("first") && firstSection && i == 0);
                // A piece that began with a space already has its marker and does not get a second
                // one.
                if (prepend && !piece.startsWith(p.replacement))
                    piece.prepend(p.replacement);
                if (!p.split) {
                    next.push_back(piece);
                    continue;
                }
                Pattern marker;
                marker.text = p.replacement;
                // The marker belongs to the word behind it, as it stands for the space before that
                // word.
                auto parts = applyBehavior(splitByPattern(piece, marker),
                                           PreTokenizer::Behavior::mergedWithNext, false);
                next.insert(next.end(), parts.begin(), parts.end());
            }
            break;
        }
        pieces = std::move(next);
    }
    std::vector<std::string> out;
    for (const QString& piece : pieces) {
        if (piece.isEmpty())
            continue;
        out.push_back(byteLevel ? toByteLevel(piece) : piece.toStdString());
    }
    return out;
}

// Appends the ids of one word to `out` and leaves what is already there. The word is broken into
// characters, which are merged pair by pair until no neighbouring pair has a merge.
void Tokenizer::Data::bpe(const std::string& word, std::vector<int32_t>& out) const {
    // A word that is itself a token needs no merging, and it does not take up room in the cache
    // either.
    if (ignoreMerges) {
        const auto it = vocab.find(word);
        if (it != vocab.end()) {
            out.push_back(it->second);
            return;
        }
    }
    {
        // The lock ends with this block, so merging runs without it. Two threads may work out the
        // same word at once; the later emplace then changes nothing.
        std::lock_guard lock(cacheMutex);
        const auto it = cache.find(word);
        if (it != cache.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    std::vector<int32_t> ids;
    for (const std::string& c : characters(word)) {
        const auto it = vocab.find(c);
        if (it != vocab.end()) {
            ids.push_back(it->second);
        } else if (byteFallback && std::all_of(c.begin(), c.end(), [&](char b) {
                       // The fallback is used only if every byte of the character has a token;
                       // otherwise the whole character counts as unknown.
                       return byteIds[static_cast<unsigned char>(b)] >= 0;
                   })) {
            for (char b : c)
                ids.push_back(byteIds[static_cast<unsigned char>(b)]);
        } else if (unknownId >= 0) {
            // With fuseUnknown a run of unknown characters gives a single id. If there is no
            // unknown token, the character is dropped.
            if (!(fuseUnknown && !ids.empty() && ids.back() == unknownId))
                ids.push_back(unknownId);
        }
    }
    // Lowest-ranked adjacent pair first, the leftmost among equals.
    const size_t n = ids.size();
    // A doubly linked list over the slots of `ids`, with -1 at both ends. A merge writes to the
    // left slot and unlinks the right one, so nothing is moved and positions in the heap stay
    // meaningful.
    std::vector<int> next(n), prev(n);
    std::vector<bool> alive(n, true);
    for (size_t i = 0; i < n; ++i) {
        next[i] = i + 1 < n ? int(i + 1) : -1;
        prev[i] = int(i) - 1;
    }
    // A possible merge as it looked when it was found. The two ids are kept so that an outdated
    // entry can be recognised later.
    struct Candidate {
        int32_t rank;
        int pos;
        int32_t left, right;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    const auto consider = [&](int pos) {
        if (pos < 0 || next[size_t(pos)] < 0)
            return;
        const int32_t l = ids[size_t(pos)], r = ids[size_t(next[size_t(pos)])];
        // The left id fills the upper 32 bits and the right id the lower ones; the cast to
        // unsigned keeps a sign from spreading into the upper half. The entry found holds the rank
        // first and the merged id second.
        const auto it = merges.find((uint64_t(uint32_t(l)) << 32) | uint32_t(r));
        if (it != merges.end())
            heap.push({it->second.first, pos, l, r});
    };
    for (size_t i = 0; i + 1 < n; ++i)
        consider(int(i));
    while (!heap.empty()) {
        const Candidate c = heap.top();
        heap.pop();
        const size_t pos = size_t(c.pos);
        // Entries are not removed from the heap when a merge makes them outdated, but skipped
        // here. With merges for "ab" (rank 0) and "bc" (rank 1), "abc" starts with two candidates;
        // after "ab" is merged, slot 1 is dead and the second one is dropped.
        if (!alive[pos] || ids[pos] != c.left || next[pos] < 0 || ids[size_t(next[pos])] != c.right)
            continue;
        const size_t right = size_t(next[pos]);
        ids[pos] = merges.at((uint64_t(uint32_t(c.left)) << 32) | uint32_t(c.right)).second;
        alive[right] = false;
        next[pos] = next[right];
        if (next[pos] >= 0)
            prev[size_t(next[pos])] = int(pos);
        // Only the pairs to the left and right of the new token have changed, so only these two
        // are looked up again.
        consider(prev[pos]);
        consider(int(pos));
    }
    std::vector<int32_t> result;
    // Slot 0 is never the right half of a pair, so it is always alive and the list starts there.
    // An empty list is skipped with -1.
    for (int i = n ? 0 : -1; i >= 0; i = next[size_t(i)])
        result.push_back(ids[size_t(i)]);
    // Must come before the result is moved into the cache.
    out.insert(out.end(), result.begin(), result.end());
    std::lock_guard lock(cacheMutex);
    if (cache.size() >= maxCachedWords)
        cache.clear();
    cache.emplace(word, std::move(result));
}

std::vector<int32_t> Tokenizer::encode(const QString& text, bool addSpecialTokens) const {
    std::vector<int32_t> ids;
    bool first = true;
    for (const Section& section : d_->splitAdded(text)) {
        if (section.addedId >= 0) {
            ids.push_back(section.addedId);
        } else {
            for (const std::string& piece : d_->preTokenize(d_->normalize(section.text), first))
                d_->bpe(piece, ids);
        }
        first = false;
    }
    // Added tokens written out in the text have still become their ids; the flag concerns only
    // those put around it.
    if (!addSpecialTokens)
        return ids;
    // A template alone decides what surrounds the text, so addBos and addEos are not applied on
    // top of it.
    if (d_->hasTemplateProcessing) {
        std::vector<int32_t> out;
        for (const auto& item : d_->single) {
            // An entry is either a list of fixed ids or the place where the encoded text goes.
            if (const auto* special = std::get_if<std::vector<int32_t>>(&item))
                out.insert(out.end(), special->begin(), special->end());
            else
                out.insert(out.end(), ids.begin(), ids.end());
        }
        return out;
    }
    if (d_->addBos && d_->bos)
        if (const auto id = d_->idOf(*d_->bos))
            ids.insert(ids.begin(), *id);
    if (d_->addEos && d_->eos)
        if (const auto id = d_->idOf(*d_->eos))
            ids.push_back(*id);
    return ids;
}

namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // An empty search text would be found at the same place forever.
    if (from.empty())
        return s;
    std::string out;
    size_t at = 0;
    // Goes on behind each match in the source and never searches what was inserted, so replacing
    // "a" by "aa" comes to an end.
    for (size_t found; (found = s.find(from, at)) != std::string::npos; at = found + from.size())
        out += s.substr(at, found - at) + to;
    return out + s.substr(at);
}

// Recognises the form "<0xE2>" and reads its two hex digits: 14 * 16 + 2 = 226. `byte` is set only
// when the result is true.
bool isByteToken(const std::string& t, uint8_t& byte) {
    if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>')
        return false;
    const auto hex = [](char c) -> int {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    const int hi = hex(t[3]), lo = hex(t[4]);
    if (hi < 0 || lo < 0)
        return false;
    byte = uint8_t(hi * 16 + lo);
    return true;
}

// Broken sequences decode to U+FFFD, which encodes to other bytes than the original, so the
// comparison fails.
bool validUtf8(const std::string& s) {
    const QByteArray bytes = QByteArray::fromStdString(s);
    const QString decoded = QString::fromUtf8(bytes);
    return decoded.toUtf8() == bytes;
}

} // namespace

QString Tokenizer::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
    std::vector<std::string> tokens;
    for (int32_t id : ids) {
        if (skipSpecialTokens && d_->specialIds.count(id))
            continue;
        std::string t = d_->tokenText(id);
        // Ids without text leave no entry, so the decoders do not meet empty tokens at the start.
        if (!t.empty())
            tokens.push_back(std::move(t));
    }
    for (const Decoder& dec : d_->decoders) {
        switch (dec.kind) {
        case Decoder::Kind::byteLevel: {
            // The bytes of all tokens are joined before decoding, because the bytes of one
            // character may be spread over several tokens.
            std::string bytes;
            for (const std::string& t : tokens) {
                const QList<uint> chars = QString::fromStdString(t).toUcs4();
                for (uint c : chars) {
                    const auto it = byteMap().toByte.find(char32_t(c));
                    if (it != byteMap().toByte.end())
                        bytes += char(it->second);
                    else
                        appendUtf8(bytes, char32_t(c));
                }
            }
            tokens = {QString::fromUtf8(QByteArray::fromStdString(bytes)).toStdString()};
            break;
        }
        case Decoder::Kind::replace:
            for (std::string& t : tokens) {
                if (dec.pattern.isRegex)
                    t = QString::fromStdString(t).replace(dec.pattern.regex, dec.content).toStdString();
                else
                    t = replaceAll(t, dec.pattern.text.toStdString(), dec.content.toStdString());
            }
            break;
        case Decoder::Kind::byteFallback: {
            std::vector<std::string> out;
            std::string pending;
            size_t pendingCount = 0;
            // Ends a run of byte tokens. E2, 82 and AC together form "€" and become one entry; a
            // run that is not valid UTF-8 gives one U+FFFD for each of its bytes.
            const auto flush = [&] {
                if (pendingCount == 0)
                    return;
                if (validUtf8(pending)) {
                    out.push_back(pending);
                } else {
                    for (size_t i = 0; i < pendingCount; ++i)
                        out.push_back("\xEF\xBF\xBD");
                }
                pending.clear();
                pendingCount = 0;
            };
            for (const std::string& t : tokens) {
                uint8_t byte;
                if (isByteToken(t, byte)) {
                    pending += char(byte);
                    ++pendingCount;
                } else {
                    flush();
                    out.push_back(t);
                }
            }
            // The list may end within a run, which no ordinary token has closed.
            flush();
            tokens = std::move(out);
            break;
        }
        // Leaves one token, so a strip that follows touches only the ends of the whole text and
        // not those of each word.
        case Decoder::Kind::fuse: {
            std::string joined;
            for (const std::string& t : tokens)
                joined += t;
            tokens = {joined};
            break;
        }
        case Decoder::Kind::strip: {
            const std::string c = dec.content.toStdString();
            for (std::string& t : tokens) {
                for (int i = 0; i < dec.start && !c.empty() && t.compare(0, c.size(), c) == 0; ++i)
                    t.erase(0, c.size());
                // The size is compared first, as the subtraction would wrap around for a token
                // shorter than the content.
                for (int i = 0; i < dec.stop && !c.empty() && t.size() >= c.size() &&
                                t.compare(t.size() - c.size(), c.size(), c) == 0;
                     ++i)
                    t.erase(t.size() - c.size());
            }
            break;
        }
        case Decoder::Kind::metaspace: {
            const std::string marker = dec.replacement.toStdString();
            for (size_t i = 0; i < tokens.size(); ++i) {
                tokens[i] = replaceAll(tokens[i], marker, " ");
                // Takes away the one space that the marker prepended during encoding turns into:
                // "▁Hello", "▁world" gives "Hello", " world".
                if (i == 0 && dec.prependScheme != QLatin1String("never") && !tokens[i].empty() &&
                    tokens[i][0] == ' ')
                    tokens[i].erase(0, 1);
            }
            break;
        }
        }
    }
    std::string text;
    for (const std::string& t : tokens)
        text += t;
    return QString::fromUtf8(QByteArray::fromStdString(text));
}

std::optional<int32_t> Tokenizer::tokenToId(const QString& token) const {
    return d_->idOf(token);
}

std::optional<QString> Tokenizer::idToToken(int32_t id) const {
    const std::string t = d_->tokenText(id);
    // An empty text means that the id has no token.
    if (t.empty())
        return std::nullopt;
    return QString::fromStdString(t);
}

std::optional<QString> Tokenizer::bosToken() const {
    return d_->bos;
}

std::optional<QString> Tokenizer::eosToken() const {
    return d_->eos;
}

std::optional<QString> Tokenizer::unknownToken() const {
    return d_->unk;
}

int32_t Tokenizer::vocabularySize() const {
    return int32_t(d_->idToTokenText.size());
}

QString Tokenizer::renderChatTemplate(const QJsonArray& messages, const std::optional<QJsonArray>& tools,
                                      const QJsonObject& context) const {
    if (!d_->chatTemplate)
        throw ChatTemplateMissing();
    // The order sets who wins: the messages, the tools if given and add_generation_prompt replace
    // entries of the same name in the context.
    QJsonObject variables = context;
    variables.insert(QStringLiteral("messages"), messages);
    if (tools)
        variables.insert(QStringLiteral("tools"), *tools);
    variables.insert(QStringLiteral("add_generation_prompt"), true);
    for (const auto& [key, value] :
         {std::pair{"bos_token", d_->bos}, std::pair{"eos_token", d_->eos}, std::pair{"unk_token", d_->unk}})
        if (value && !variables.contains(QLatin1String(key)))
            variables.insert(QLatin1String(key), *value);
    return d_->chatTemplate->render(variables);
}

std::vector<int32_t> Tokenizer::applyChatTemplate(const QJsonArray& messages,
                                                  const std::optional<QJsonArray>& tools,
                                                  const QJsonObject& context) const {
    // The template writes its special tokens as text and encode recognises them there, so adding
    // them again could double the first one.
    return encode(renderChatTemplate(messages, tools, context), false);
}

} // namespace SesviraKit
