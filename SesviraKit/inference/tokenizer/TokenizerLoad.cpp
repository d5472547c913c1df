/*
 * Builds a Tokenizer from a model folder: Tokenizer::load reads the JSON files, checks them and
 * fills one Data object, which the finished tokenizer then holds as const. One reader per section
 * of tokenizer.json turns that section into lookup tables or an ordered list of steps; a
 * tekken.json that stands alone is first brought into the same JSON shape, so both take the same
 * path. The order of the readers matters, because merges, added tokens and special tokens are
 * checked against tables that earlier readers filled. A failure throws out of load with a German
 * message, so a partly filled Data never reaches a caller.
 */
#include "Tokenizer.h"

#include "TekkenVocabulary.h"
#include "TokenizerData.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/SesviraError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

namespace SesviraKit {

namespace TokenizerParts {

[[noreturn]] void damaged(const QString& file, const QString& reason) {
    throw SesviraError::message(
        QStringLiteral("Die Tokenizer-Datei „%1“ ist beschädigt: %2.").arg(file, reason));
}

} // namespace TokenizerParts

using namespace TokenizerParts;

namespace {

// Exclusive upper bound for token ids, so 16777215 is the largest one accepted. It keeps ids
// within int32_t with room for the "+ 1" of table sizes, and it limits how far a single large id
// can grow idToTokenText, which is indexed by id.
constexpr int32_t maxTokenId = 1 << 24;

// Being noreturn, this can end an if/else chain that assigns a kind: the code after the chain runs
// only when one of the branches has set it.
[[noreturn]] void unsupportedComponent(const QString& type) {
    throw SesviraError::message(
        QStringLiteral("Tokenizer-Bestandteil „%1“ wird nicht unterstützt").arg(type));
}

[[noreturn]] void unsupportedClass(const QString& name) {
    throw SesviraError::message(QStringLiteral("Tokenizer-Klasse „%1“ wird nicht unterstützt").arg(name));
}

// A file of the model folder, read only as a regular file within its limit; anything else there
// (a pipe, a device, a folder) counts as missing.
std::optional<QByteArray> readFile(const QString& folder, const QString& name, int64_t limit, bool required) {
    // Written by readRegular on failure and looked at only when no bytes came back.
    FileSystem::ReadFailure failure{};
    if (auto bytes = FileSystem::readRegular(QDir(folder).filePath(name), limit, &failure))
        return bytes;
    // Only absence is forgiven, and only for optional files. A file that exists but is too large
    // or cannot be read fails the load even when it is optional, so a damaged setting is not
    // mistaken for one left out.
    switch (failure) {
    case FileSystem::ReadFailure::missing:
    case FileSystem::ReadFailure::notRegular:
        if (required)
            throw SesviraError::message(QStringLiteral("Im Modellordner fehlt „%1“.").arg(name));
        return std::nullopt;
    case FileSystem::ReadFailure::tooLarge:
        // The shift turns the byte limit back into the megabytes of the message: 64 << 20 bytes
        // reads as 64.
        throw SesviraError::message(
            QStringLiteral("Die Tokenizer-Datei „%1“ ist größer als %2 MB.").arg(name).arg(limit >> 20));
    case FileSystem::ReadFailure::unreadable:
        // Leaves the switch for the throw below it, so the function ends either with a return or
        // with an exception.
        break;
    }
    throw SesviraError::message(QStringLiteral("Die Tokenizer-Datei „%1“ lässt sich nicht lesen.").arg(name));
}

// Reads a file whose top level must be a JSON object; valid JSON of another shape, such as an
// array, counts as damaged. Empty is returned only for an absent optional file, so a caller that
// passes required = true may dereference the result directly.
std::optional<QJsonObject> readJson(const QString& folder, const QString& name, int64_t limit,
                                    bool required) {
    const auto bytes = readFile(folder, name, limit, required);
    if (!bytes)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        damaged(name, QStringLiteral("sie ist kein gültiges JSON-Objekt"));
    return document.object();
}

// Special tokens are written either as plain text or as an object that carries the text: "<s>" and
// {"content": "<s>"} both give "<s>". Null and other types give an empty string, which the caller
// takes as no token.
QString stringOrContent(const QJsonValue& v) {
    if (v.isString())
        return v.toString();
    if (v.isObject())
        return v.toObject().value(QLatin1String("content")).toString();
    return {};
}

// Reads the {"Regex": ...} or {"String": ...} form that split, replace and decoder steps share;
// with both keys present, Regex wins. A value that is no object has neither key and is reported as
// a missing pattern.
Pattern pattern(const QJsonValue& v, const QString& file) {
    const QJsonObject o = v.toObject();
    Pattern p;
    if (o.contains(QLatin1String("Regex"))) {
        p.isRegex = true;
        p.text = o.value(QLatin1String("Regex")).toString();
        // The option makes classes such as \w and \d follow Unicode properties instead of matching
        // ASCII only.
        p.regex = QRegularExpression(p.text, QRegularExpression::UseUnicodePropertiesOption);
        // Checked at load, so that a bad expression is reported with its file rather than turning
        // up as a pattern that matches nothing during encoding.
        if (!p.regex.isValid())
            damaged(file, QStringLiteral("das Muster „%1“ ist ungültig").arg(p.text));
        // Compiles the expression now instead of at some later match; the finished Data is shared
        // between threads.
        p.regex.optimize();
    } else if (o.contains(QLatin1String("String"))) {
        p.text = o.value(QLatin1String("String")).toString();
    } else {
        damaged(file, QStringLiteral("ein Muster fehlt"));
    }
    return p;
}

// The order of the alternatives carries meaning: contractions come first, then runs of letters,
// numbers or other signs, each with one optional leading space. The lookahead in \s+(?!\S) makes a
// run of spaces give up its last one to the word that follows: "Hello  world's", with two spaces,
// is cut into "Hello", " ", " world" and "'s".
QString gpt2Pattern() {
    return QStringLiteral(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
}

// The class that tokenizer_config.json names, where it names one: one of those that read
// tokenizer.json (or tekken.json) as this layer does.
void checkTokenizerClass(const std::optional<QJsonObject>& config) {
    if (!config || !config->contains(QLatin1String("tokenizer_class")))
        return;
    // Mistral's own classes read tekken.json, or tokenizer.json where there is one: the same
    // vocabulary either way.
    static const QStringList known{"Qwen2Tokenizer",          "LlamaTokenizer",    "GPT2Tokenizer",
                                   "PreTrainedTokenizerFast", "TokenizersBackend", "MistralCommonBackend",
                                   "MistralCommonTokenizer"};
    // A value that is not text becomes an empty name here, which is not in the list and so fails.
    QString name = config->value(QLatin1String("tokenizer_class")).toString();
    QString base = name;
    // The "Fast" variants are accepted under their plain name: "LlamaTokenizerFast" is looked up
    // as "LlamaTokenizer". PreTrainedTokenizerFast keeps its ending because the list holds it in
    // that form.
    if (base.endsWith(QLatin1String("Fast")) && base != QLatin1String("PreTrainedTokenizerFast"))
        base.chop(4);
    if (!known.contains(base))
        unsupportedClass(name);
}

// The vocabulary of the model section: every token with its number, each number once.
void readVocabulary(Tokenizer::Data& d, const QJsonObject& model, const QString& tokenizerFile) {
    const QJsonObject vocab = model.value(QLatin1String("vocab")).toObject();
    if (vocab.isEmpty())
        damaged(tokenizerFile, QStringLiteral("das Vokabular fehlt"));
    d.vocab.reserve(size_t(vocab.size()));
    int32_t maxId = -1;
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
        // The default of -1 sends non-numbers to the range check. That check stands before the
        // cast to int64_t on purpose, since converting a double outside the integer's range is
        // undefined; the last comparison then rejects fractions such as 3.5.
        const double value = it.value().toDouble(-1);
        if (!it.value().isDouble() || value < 0 || value >= maxTokenId || value != double(int64_t(value)))
            damaged(tokenizerFile, QStringLiteral("das Token „%1“ hat keine gültige Nummer").arg(it.key()));
        const int32_t id = int32_t(value);
        d.vocab.emplace(it.key().toStdString(), id);
        maxId = std::max(maxId, id);
    }
    // Numbers may have gaps. With ids 0, 1 and 5 the table gets six entries, and 2 to 4 stay
    // empty, which marks them as unused; readAddedTokens may still claim them.
    d.idToTokenText.assign(size_t(maxId + 1), std::string());
    std::vector<bool> seen(size_t(maxId + 1), false);
    for (const auto& [token, id] : d.vocab) {
        // Two tokens with one number would leave decoding without a clear answer, so the load
        // fails instead of letting one of them win.
        if (seen[size_t(id)])
            damaged(tokenizerFile, QStringLiteral("die Nummer %1 ist mehrfach vergeben").arg(id));
        seen[size_t(id)] = true;
        d.idToTokenText[size_t(id)] = token;
    }
}

// The merges of the model section, in rank order: two parts that are tokens, and their join.
void readMerges(Tokenizer::Data& d, const QJsonObject& model, const QString& tokenizerFile) {
    const QJsonArray merges = model.value(QLatin1String("merges")).toArray();
    d.merges.reserve(size_t(merges.size()));
    for (qsizetype rank = 0; rank < merges.size(); ++rank) {
        const QJsonValue m = merges.at(rank);
        QString left, right;
        if (m.isString()) {
            const QString text = m.toString();
            // The search starts at index 1 so that a left part may itself be a space: for two
            // spaces followed by "x", the left part is " " and the right part is "x".
            const qsizetype space = text.indexOf(QLatin1Char(' '), 1);
            if (space < 0)
                damaged(tokenizerFile,
                        QStringLiteral("die Verschmelzung „%1“ hat keine zwei Teile").arg(text));
            left = text.left(space);
            right = text.mid(space + 1);
        } else if (m.isArray() && m.toArray().size() == 2) {
            // The array form needs no separator, so its parts may hold spaces anywhere. An element
            // that is not text becomes empty and then has to pass the vocabulary lookup like any
            // other part.
            left = m.toArray().at(0).toString();
            right = m.toArray().at(1).toString();
        } else {
            damaged(tokenizerFile, QStringLiteral("eine Verschmelzung hat keine zwei Teile"));
        }
        const std::string l = left.toStdString(), r = right.toStdString();
        // The joined text must be a token of its own: merging "th" and "e" requires "the" in the
        // vocabulary. The lookup is done once here, and the merged id is stored beside the rank.
        const auto li = d.vocab.find(l), ri = d.vocab.find(r), mi = d.vocab.find(l + r);
        if (li == d.vocab.end() || ri == d.vocab.end() || mi == d.vocab.end())
            damaged(tokenizerFile,
                    QStringLiteral("die Verschmelzung „%1 %2“ nennt ein unbekanntes Token").arg(left, right));
        // The left id fills the upper 32 bits and the right id the lower 32, so (5, 7) and (7, 5)
        // are different keys. If a pair is listed twice, emplace keeps the first entry and with it
        // the lower rank.
        d.merges.emplace((uint64_t(uint32_t(li->second)) << 32) | uint32_t(ri->second),
                         std::pair<int32_t, int32_t>{int32_t(rank), mi->second});
    }
}

// The model section: byte-pair encoding without the options this layer does not provide.
void readModel(Tokenizer::Data& d, const QJsonObject& model, const QString& tokenizerFile) {
    // A model section without a type is taken as BPE.
    const QString modelType = model.value(QLatin1String("type")).toString(QStringLiteral("BPE"));
    if (modelType != QLatin1String("BPE"))
        unsupportedComponent(modelType);
    // An absent, null or empty prefix or suffix is accepted, since it changes nothing; only one
    // with text in it is refused.
    if (!model.value(QLatin1String("continuing_subword_prefix")).toString().isEmpty())
        unsupportedComponent(QStringLiteral("continuing_subword_prefix"));
    if (!model.value(QLatin1String("end_of_word_suffix")).toString().isEmpty())
        unsupportedComponent(QStringLiteral("end_of_word_suffix"));
    readVocabulary(d, model, tokenizerFile);
    readMerges(d, model, tokenizerFile);
    d.ignoreMerges = model.value(QLatin1String("ignore_merges")).toBool();
    d.byteFallback = model.value(QLatin1String("byte_fallback")).toBool();
    d.fuseUnknown = model.value(QLatin1String("fuse_unk")).toBool();
    // Looks up the tokens that stand for single raw bytes, written with two upper-case hex digits:
    // byte 10 is "<0x0A>". A byte without such a token gets -1, so users of byteIds must test for
    // it. The name takes six characters and the terminator, which fits the buffer.
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        const auto it = d.vocab.find(name);
        d.byteIds[b] = it == d.vocab.end() ? -1 : it->second;
    }
}

// The added tokens, longest content first, in the trie that finds them in a text.
void readAddedTokens(Tokenizer::Data& d, const QJsonArray& tokens, const QString& tokenizerFile) {
    std::unordered_set<int32_t> addedIds;
    for (const QJsonValue& v : tokens) {
        const QJsonObject o = v.toObject();
        const double idValue = o.value(QLatin1String("id")).toDouble(-1);
        const QString content = o.value(QLatin1String("content")).toString();
        if (idValue < 0 || idValue >= maxTokenId || content.isEmpty())
            damaged(tokenizerFile, QStringLiteral("ein hinzugefügtes Token ist ungültig"));
        const int32_t id = int32_t(idValue);
        if (!addedIds.insert(id).second)
            damaged(tokenizerFile, QStringLiteral("die Nummer %1 ist mehrfach vergeben").arg(id));
        const std::string text = content.toStdString();
        // Repeating a vocabulary entry with the same text is allowed; the same number with a
        // different text is a conflict. Empty slots are free to take.
        if (size_t(id) < d.idToTokenText.size() && !d.idToTokenText[size_t(id)].empty() &&
            d.idToTokenText[size_t(id)] != text)
            damaged(tokenizerFile, QStringLiteral("die Nummer %1 ist mehrfach vergeben").arg(id));
        // Added tokens often lie beyond the vocabulary. With 100 entries, an added id of 105 grows
        // the table to 106 and leaves 100 to 104 empty.
        if (size_t(id) >= d.idToTokenText.size())
            d.idToTokenText.resize(size_t(id) + 1);
        d.idToTokenText[size_t(id)] = text;
        const bool special = o.value(QLatin1String("special")).toBool();
        d.added.push_back({id, content, special, o.value(QLatin1String("lstrip")).toBool(),
                           o.value(QLatin1String("rstrip")).toBool(),
                           o.value(QLatin1String("single_word")).toBool()});
        if (special)
            d.specialIds.insert(id);
    }
    // Length is counted in UTF-16 units, the same units the trie walks. The sort is stable, so
    // tokens of equal length keep the order of the file, and of two with the same content the
    // earlier one is what Data::idOf returns.
    std::stable_sort(d.added.begin(), d.added.end(), [](const AddedToken& a, const AddedToken& b) {
        return a.content.size() > b.content.size();
    });
    // The trie stores positions in d.added, so it can be filled only after the sort; reordering or
    // removing entries later would make it point at the wrong tokens.
    for (size_t i = 0; i < d.added.size(); ++i)
        d.addedTrie.insert(d.added[i].content, int32_t(i));
}

// Calls `read` with each step of a section of tokenizer.json and its type: none where the section
// is null, the steps of a "Sequence" in order (listed under `stepsKey`, sequences in it included),
// else the section itself.
template <typename Read> void forEachStep(const QJsonValue& section, const char* stepsKey, const Read& read) {
    if (section.isNull() || section.isUndefined())
        return;
    const QJsonObject o = section.toObject();
    const QString type = o.value(QLatin1String("type")).toString();
    if (type == QLatin1String("Sequence")) {
        for (const QJsonValue& inner : o.value(QLatin1String(stepsKey)).toArray())
            forEachStep(inner, stepsKey, read);
        return;
    }
    read(o, type);
}

// The normaliser section: its steps in order.
void readNormalizer(Tokenizer::Data& d, const QJsonValue& section, const QString& tokenizerFile) {
    forEachStep(section, "normalizers", [&](const QJsonObject& o, const QString& type) {
        Normalizer n;
        if (type == QLatin1String("NFC"))
            n.kind = Normalizer::Kind::nfc;
        else if (type == QLatin1String("NFD"))
            n.kind = Normalizer::Kind::nfd;
        else if (type == QLatin1String("NFKC"))
            n.kind = Normalizer::Kind::nfkc;
        else if (type == QLatin1String("NFKD"))
            n.kind = Normalizer::Kind::nfkd;
        else if (type == QLatin1String("Lowercase"))
            n.kind = Normalizer::Kind::lowercase;
        else if (type == QLatin1String("Prepend")) {
            n.kind = Normalizer::Kind::prepend;
            n.text = o.value(QLatin1String("prepend")).toString();
        } else if (type == QLatin1String("Replace")) {
            n.kind = Normalizer::Kind::replace;
            n.pattern = pattern(o.value(QLatin1String("pattern")), tokenizerFile);
            n.text = o.value(QLatin1String("content")).toString();
        } else if (type == QLatin1String("Strip")) {
            n.kind = Normalizer::Kind::strip;
            // Both sides are stripped unless the file says otherwise, unlike the flags of the
            // struct, which start as false.
            n.left = o.value(QLatin1String("strip_left")).toBool(true);
            n.right = o.value(QLatin1String("strip_right")).toBool(true);
        } else {
            unsupportedComponent(type);
        }
        d.normalizers.push_back(std::move(n));
    });
}

// The pre-tokeniser section: its steps in order.
void readPreTokenizer(Tokenizer::Data& d, const QJsonValue& section, const QString& tokenizerFile) {
    forEachStep(section, "pretokenizers", [&](const QJsonObject& o, const QString& type) {
        PreTokenizer p;
        if (type == QLatin1String("Split")) {
            p.kind = PreTokenizer::Kind::split;
            p.pattern = pattern(o.value(QLatin1String("pattern")), tokenizerFile);
            p.invert = o.value(QLatin1String("invert")).toBool();
            const QString behavior = o.value(QLatin1String("behavior")).toString();
            using B = PreTokenizer::Behavior;
            // An exact, case-sensitive match is needed. A missing or unknown behavior fails the
            // load and is named in the message as "Split/" plus the value, because a guessed one
            // would cut the text differently without any notice.
            static const std::pair<const char*, B> behaviors[] = {
                {"Isolated", B::isolated},
                {"Removed", B::removed},
                {"MergedWithPrevious", B::mergedWithPrevious},
                {"MergedWithNext", B::mergedWithNext},
                {"Contiguous", B::contiguous}};
            bool found = false;
            for (const auto& [name, b] : behaviors)
                if (behavior == QLatin1String(name)) {
                    p.behavior = b;
                    found = true;
                }
            if (!found)
                unsupportedComponent(QStringLiteral("Split/") + behavior);
        } else if (type == QLatin1String("ByteLevel")) {
            p.kind = PreTokenizer::Kind::byteLevel;
            p.addPrefixSpace = o.value(QLatin1String("add_prefix_space")).toBool();
            // Absent means true here, whereas an absent add_prefix_space on the line above means
            // false.
            p.useRegex = o.value(QLatin1String("use_regex")).toBool(true);
        } else if (type == QLatin1String("Metaspace")) {
            p.kind = PreTokenizer::Kind::metaspace;
            // The settings come in two forms. prepend_scheme wins where it is present; otherwise
            // the boolean add_prefix_space is translated to "always" or "never"; with neither, the
            // struct's default of "always" stays.
            p.replacement = o.value(QLatin1String("replacement")).toString(QStringLiteral("▁"));
            if (o.contains(QLatin1String("prepend_scheme")))
                p.prependScheme = o.value(QLatin1String("prepend_scheme")).toString();
            else if (o.contains(QLatin1String("add_prefix_space")))
                p.prependScheme = o.value(QLatin1String("add_prefix_space")).toBool()
                                      ? QStringLiteral("always")
                                      : QStringLiteral("never");
            p.split = o.value(QLatin1String("split")).toBool(true);
        } else if (type == QLatin1String("Digits")) {
            p.kind = PreTokenizer::Kind::digits;
            const bool individualDigits = o.value(QLatin1String("individual_digits")).toBool();
            // Compiled once here rather than for every text encoded.
            p.pattern.isRegex = true;
            // For "123" the individual form matches three times, once per digit, while the other
            // matches the whole run once.
            p.pattern.regex =
                QRegularExpression(individualDigits ? QStringLiteral("\\p{N}") : QStringLiteral("\\p{N}+"),
                                   QRegularExpression::UseUnicodePropertiesOption);
        } else {
            unsupportedComponent(type);
        }
        d.preTokenizers.push_back(std::move(p));
    });
}

// The post-processor section: what TemplateProcessing puts around a single text.
void readPostProcessor(Tokenizer::Data& d, const QJsonValue& section, const QString& tokenizerFile) {
    forEachStep(section, "processors", [&](const QJsonObject& o, const QString& type) {
        if (type == QLatin1String("ByteLevel")) {
            // Offsets only; the ids stay as they are.
        } else if (type == QLatin1String("TemplateProcessing")) {
            d.hasTemplateProcessing = true;
            const QJsonObject specials = o.value(QLatin1String("special_tokens")).toObject();
            for (const QJsonValue& item : o.value(QLatin1String("single")).toArray()) {
                const QJsonObject entry = item.toObject();
                if (entry.contains(QLatin1String("Sequence"))) {
                    // The int alternative only marks where the ids of the encoded text go; its
                    // value carries nothing. A template of special token, sequence, special token
                    // therefore becomes three entries: ids, marker, ids.
                    d.single.emplace_back(0);
                } else if (entry.contains(QLatin1String("SpecialToken"))) {
                    const QString name =
                        entry.value(QLatin1String("SpecialToken")).toObject().value("id").toString();
                    std::vector<int32_t> ids;
                    for (const QJsonValue& id :
                         specials.value(name).toObject().value(QLatin1String("ids")).toArray()) {
                        // Checked before the conversion: 1e300 is no token number.
                        const double value = id.toDouble(-1);
                        if (!(value >= 0 && value < double(maxTokenId)) || value != std::floor(value))
                            damaged(tokenizerFile,
                                    QStringLiteral("das Sondertoken „%1“ ist unbekannt").arg(name));
                        ids.push_back(int32_t(value));
                    }
                    // The ids listed under special_tokens have precedence; the name is looked up
                    // among the known tokens only when none are listed.
                    if (ids.empty())
                        if (const auto id = d.idOf(name))
                            ids.push_back(*id);
                    // Having passed the general limit, an id must also fall inside this
                    // tokenizer's own table: with 32000 entries, 31999 is accepted and 32000 is
                    // not.
                    for (int32_t id : ids)
                        if (id < 0 || size_t(id) >= d.idToTokenText.size())
                            damaged(tokenizerFile,
                                    QStringLiteral("das Sondertoken „%1“ ist unbekannt").arg(name));
                    d.single.emplace_back(std::move(ids));
                }
            }
        } else {
            unsupportedComponent(type);
        }
    });
}

// The decoder section: its steps in order.
void readDecoder(Tokenizer::Data& d, const QJsonValue& section, const QString& tokenizerFile) {
    forEachStep(section, "decoders", [&](const QJsonObject& o, const QString& type) {
        Decoder dec;
        if (type == QLatin1String("ByteLevel")) {
            dec.kind = Decoder::Kind::byteLevel;
        } else if (type == QLatin1String("Replace")) {
            dec.kind = Decoder::Kind::replace;
            dec.pattern = pattern(o.value(QLatin1String("pattern")), tokenizerFile);
            dec.content = o.value(QLatin1String("content")).toString();
        } else if (type == QLatin1String("ByteFallback")) {
            dec.kind = Decoder::Kind::byteFallback;
        } else if (type == QLatin1String("Fuse")) {
            dec.kind = Decoder::Kind::fuse;
        } else if (type == QLatin1String("Strip")) {
            dec.kind = Decoder::Kind::strip;
            dec.content = o.value(QLatin1String("content")).toString(QStringLiteral(" "));
            // Missing counts become 0, which strips nothing on that side.
            dec.start = o.value(QLatin1String("start")).toInt();
            dec.stop = o.value(QLatin1String("stop")).toInt();
        } else if (type == QLatin1String("Metaspace")) {
            dec.kind = Decoder::Kind::metaspace;
            dec.replacement = o.value(QLatin1String("replacement")).toString(QStringLiteral("▁"));
            // Same two forms as in the pre-tokeniser: add_prefix_space = false turns the scheme to
            // "never", but only where prepend_scheme is absent.
            dec.prependScheme = o.value(QLatin1String("prepend_scheme")).toString(QStringLiteral("always"));
            if (!o.contains(QLatin1String("prepend_scheme")) &&
                o.contains(QLatin1String("add_prefix_space")) &&
                !o.value(QLatin1String("add_prefix_space")).toBool())
                dec.prependScheme = QStringLiteral("never");
        } else {
            unsupportedComponent(type);
        }
        d.decoders.push_back(std::move(dec));
    });
}

// The special tokens: tokenizer_config.json, then special_tokens_map.json, then, for Mistral's
// tokenizer, the names it gives them; the unknown token of the model section; whether encode adds
// the first and the last.
void readSpecialTokens(Tokenizer::Data& d, const QString& folder, const std::optional<QJsonObject>& config,
                       const QJsonObject& model, bool mistral, const QString& tokenizerFile) {
    const std::optional<QJsonObject> map =
        readJson(folder, QStringLiteral("special_tokens_map.json"), Tokenizer::maxOtherFileBytes, false);
    // The first file that contains the key decides, even when its value is null or empty.
    // "bos_token": null in tokenizer_config.json therefore means no such token, and the value in
    // special_tokens_map.json is not consulted.
    const auto special = [&](const char* key) -> std::optional<QString> {
        for (const auto* source : {config ? &*config : nullptr, map ? &*map : nullptr}) {
            if (!source || !source->contains(QLatin1String(key)))
                continue;
            const QString text = stringOrContent(source->value(QLatin1String(key)));
            if (text.isEmpty())
                return std::nullopt;
            return text;
        }
        return std::nullopt;
    };
    d.bos = special("bos_token");
    d.eos = special("eos_token");
    d.unk = special("unk_token");
    // Fills only what the files left unset, and only with names that this tokenizer really has, so
    // a vocabulary without "<s>" still ends up without a first token.
    if (mistral) {
        // mistral-common's <s>, </s> and <unk>, which its chat templates write as bos_token.
        for (const auto& [token, text] :
             {std::pair{&d.bos, "<s>"}, std::pair{&d.eos, "</s>"}, std::pair{&d.unk, "<unk>"}})
            if (!*token && d.idOf(QString::fromLatin1(text)))
                *token = QString::fromLatin1(text);
    }
    // The model section is the last source for the name of the unknown token, but the only source
    // for unknownId. If tokenizer_config.json names a different token, d.unk follows the
    // configuration while unknownId still follows the model.
    const QString modelUnk = model.value(QLatin1String("unk_token")).toString();
    if (!d.unk && !modelUnk.isEmpty())
        d.unk = modelUnk;
    if (!modelUnk.isEmpty()) {
        const auto id = d.idOf(modelUnk);
        // A model that names an unknown token it does not have is damaged. Where it names none,
        // unknownId keeps its -1.
        if (!id)
            damaged(tokenizerFile, QStringLiteral("das Token „%1“ ist unbekannt").arg(modelUnk));
        d.unknownId = *id;
    }
    // Both flags stay false without a tokenizer_config.json or without the keys in it.
    if (config) {
        d.addBos = config->value(QLatin1String("add_bos_token")).toBool();
        d.addEos = config->value(QLatin1String("add_eos_token")).toBool();
    }
}

// The chat template: chat_template.jinja, else chat_template.json, else tokenizer_config.json (a
// text, or the one named "default" of a list); empty without one.
QString readChatTemplate(const QString& folder, const std::optional<QJsonObject>& config) {
    QString templateSource;
    if (const auto jinja =
            readFile(folder, QStringLiteral("chat_template.jinja"), Tokenizer::maxOtherFileBytes, false)) {
        templateSource = QString::fromUtf8(*jinja);
    } else {
        QJsonValue value;
        if (const auto file =
                readJson(folder, QStringLiteral("chat_template.json"), Tokenizer::maxOtherFileBytes, false))
            value = file->value(QLatin1String("chat_template"));
        else if (config)
            value = config->value(QLatin1String("chat_template"));
        if (value.isString()) {
            templateSource = value.toString();
        } else if (value.isArray()) {
            // A list holds named templates, and those with other names are ignored. A list without
            // a "default" entry leaves the result empty.
            for (const QJsonValue& entry : value.toArray())
                if (entry.toObject().value(QLatin1String("name")).toString() == QLatin1String("default"))
                    templateSource = entry.toObject().value(QLatin1String("template")).toString();
        }
    }
    return templateSource;
}

} // namespace

Tokenizer Tokenizer::load(const QString& folder) {
    // Mistral's checkpoints may bring their vocabulary only as tekken.json.
    const bool tekkenOnly = !QFileInfo(QDir(folder).filePath(QStringLiteral("tokenizer.json"))).isFile() &&
                            QFileInfo(QDir(folder).filePath(QStringLiteral("tekken.json"))).isFile();
    // Also passed to the readers, so that their messages name the file the data really came from.
    const QString tokenizerFile =
        tekkenOnly ? QStringLiteral("tekken.json") : QStringLiteral("tokenizer.json");
    const std::optional<QJsonObject> config =
        readJson(folder, QStringLiteral("tokenizer_config.json"), maxOtherFileBytes, false);
    // Done before the large tokenizer file is read, so an unsupported class fails early and with
    // its own message.
    checkTokenizerClass(config);
    const QJsonObject json = tekkenOnly
                                 ? TekkenVocabulary::readAsTokenizerJson(QDir(folder).filePath(tokenizerFile))
                                 : *readJson(folder, tokenizerFile, maxTokenizerBytes, true);
    auto d = std::make_shared<Data>();
    // Compiled now, so that threads encoding at once only ever read the compiled patterns.
    d->gpt2 = QRegularExpression(gpt2Pattern(), QRegularExpression::UseUnicodePropertiesOption);
    d->gpt2.optimize();

    const QJsonObject model = json.value(QLatin1String("model")).toObject();
    // The model comes first: it fills vocab and idToTokenText, which the added tokens are compared
    // with and extend, and the post-processor and the special tokens resolve names in both.
    readModel(*d, model, tokenizerFile);
    readAddedTokens(*d, json.value(QLatin1String("added_tokens")).toArray(), tokenizerFile);
    readNormalizer(*d, json.value(QLatin1String("normalizer")), tokenizerFile);
    readPreTokenizer(*d, json.value(QLatin1String("pre_tokenizer")), tokenizerFile);
    readPostProcessor(*d, json.value(QLatin1String("post_processor")), tokenizerFile);
    readDecoder(*d, json.value(QLatin1String("decoder")), tokenizerFile);
    // Mistral's tokenizer names its control tokens itself: tekken.json, alone or beside
    // tokenizer.json, or one of Mistral's own classes.
    const bool mistral = QFileInfo(QDir(folder).filePath(QStringLiteral("tekken.json"))).isFile() ||
                         (config && config->value(QLatin1String("tokenizer_class"))
                                        .toString()
                                        .startsWith(QLatin1String("MistralCommon")));
    readSpecialTokens(*d, folder, config, model, mistral, tokenizerFile);
    // An empty source leaves chatTemplate unset, so a model without a template still loads and can
    // encode and decode; only the chat functions then throw ChatTemplateMissing.
    const QString templateSource = readChatTemplate(folder, config);
    if (!templateSource.isEmpty())
        d->chatTemplate.emplace(templateSource);

    Tokenizer t;
    // From here on the data is reached through a pointer to const, and copies of the tokenizer
    // share it. Only the mutable piece cache and its mutex can still change, so anything else must
    // be filled in before this line.
    t.d_ = std::move(d);
    return t;
}

} // namespace SesviraKit
