#include "SesviraKit/ai/SearchTerms.h"

#include "SesviraKit/core/TextUnits.h"

#include <algorithm>
#include <vector>

namespace SesviraKit {

namespace {

QString foldSlow(const QString& text) {
    const QString decomposed = text.toLower().normalized(QString::NormalizationForm_D);
    QString folded;
    folded.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing) {
            folded.append(c);
        }
    }
    return folded.normalized(QString::NormalizationForm_C);
}

// Whether canonical composition can join the character to the one before it: only a mark, or a
// Hangul vowel or final consonant after its syllable, is ever the second part of a composition.
bool joinsPrevious(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return (c >= 0x1161 && c <= 0x1175) || (c >= 0x11A8 && c <= 0x11C2);
    }
}

// Lower case without accents or umlaut dots, as German case- and diacritic-insensitive
// comparison folds ("Über" → "uber"); "ß" stays. Latin text goes through a table made once; other
// text is folded a piece at a time, a piece being a character with the marks (or jamo) that
// composition may join to it, so the pieces fold as the whole text would. Normalising long runs
// whole took seconds for a pasted megabyte, and minutes for Hangul; pieces met again are folded
// once.
QString fold(const QString& text) {
    constexpr char16_t tableSize = 0x0300;
    constexpr qsizetype maxPiece = 32;
    static const std::vector<QString> table = [] {
        std::vector<QString> made(tableSize);
        for (char16_t c = 0; c < tableSize; ++c) {
            made[c] = foldSlow(QString(QChar(c)));
        }
        return made;
    }();
    const auto codePoint = [&](qsizetype i) -> char32_t {
        const char16_t u = text[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            return QChar::surrogateToUcs4(u, text[i + 1].unicode());
        }
        return u;
    };
    const auto startsPiece = [&](qsizetype i) {
        const char16_t u = text[i].unicode();
        return u < 0x80 || (!QChar::isLowSurrogate(u) && !joinsPrevious(codePoint(i)));
    };
    QHash<QStringView, QString> folded;
    QString result;
    result.reserve(text.size());
    for (qsizetype start = 0; start < text.size();) {
        // No text stacks dozens of marks on one letter; a pasted run of them is cut into slices,
        // since reordering marks by their classes takes time quadratic in the run.
        qsizetype end = start + 1;
        while (end < text.size() && !startsPiece(end) &&
               (end - start < maxPiece || text[end].isLowSurrogate())) {
            ++end;
        }
        const QStringView piece = QStringView(text).mid(start, end - start);
        const bool latin =
            std::all_of(piece.begin(), piece.end(), [](QChar c) { return c.unicode() < tableSize; });
        if (latin) {
            for (const QChar c : piece) {
                result.append(table[c.unicode()]);
            }
        } else {
            auto known = folded.find(piece);
            if (known == folded.end()) {
                known = folded.insert(piece, foldSlow(piece.toString()));
            }
            result.append(*known);
        }
        start = end;
    }
    return result;
}

bool isWordCharacter(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

void addTerm(QStringList& terms, const QString& word) {
    if (word.size() < 3 || TextUnits::length(word) < 3 || stopWords().contains(word)) {
        return;
    }
    const QString stem = TextUnits::prefix(word, 5);
    terms.append(synonymStems().value(stem, stem));
}

} // namespace

const QSet<QString>& stopWords() {
    static const QSet<QString> words = [] {
        const char* const list[] = {
            "der",   "die",    "das",     "den",    "dem",   "des",   "und",  "oder",  "aber",  "ich",
            "du",    "wir",    "ihr",     "sie",    "es",    "ein",   "eine", "einen", "einem", "einer",
            "nicht", "kein",   "keine",   "wie",    "was",   "wo",    "wann", "wer",   "mit",   "von",
            "vom",   "zu",     "zum",     "zur",    "im",    "in",    "am",   "an",    "auf",   "aus",
            "bei",   "fur",    "ist",     "sind",   "war",   "hat",   "habe", "haben", "kann",  "konnen",
            "mein",  "meine",  "meinen",  "meiner", "dein",  "deine", "mir",  "mich",  "dir",   "dich",
            "man",   "noch",   "schon",   "nur",    "auch",  "wenn",  "dann", "als",   "so",    "da",
            "doch",  "mal",    "bitte",   "geht",   "gehen", "denn",  "nach", "uber",  "unter", "sich",
            "wird",  "werden", "wurde",   "dass",   "muss",  "soll",  "will", "mehr",  "immer", "jetzt",
            "heute", "gibt",   "sesvira", "the",    "and",   "for",   "are",  "was",   "were",  "has",
            "have",  "had",    "not",     "but",    "you",   "your",  "with", "this",  "that",  "these",
            "those", "there",  "what",    "when",   "where", "who",   "how",  "does",  "did",   "doesn",
            "don",   "can",    "could",   "should", "would", "from",  "into", "about", "its",   "our",
            "their", "them",   "they",    "then",   "than",  "also",  "just", "only",  "still", "please",
            "any",   "all",    "some",    "one"};
        QSet<QString> set;
        for (const char* word : list) {
            set.insert(QString::fromLatin1(word));
        }
        return set;
    }();
    return words;
}

const QHash<QString, QString>& synonymStems() {
    static const QHash<QString, QString> map{
        {QStringLiteral("aufne"), QStringLiteral("aufna")},
        {QStringLiteral("aufge"), QStringLiteral("aufna")},
        {QStringLiteral("nimmt"), QStringLiteral("aufna")},
        {QStringLiteral("nehme"), QStringLiteral("aufna")},
        {QStringLiteral("wieso"), QStringLiteral("warum")},
        {QStringLiteral("wesha"), QStringLiteral("warum")},
    };
    return map;
}

QStringList searchTerms(const QString& text) {
    const QString folded = fold(text);
    QStringList terms;
    const qsizetype size = folded.size();
    qsizetype wordStart = -1;
    for (qsizetype i = 0; i < size;) {
        char32_t c = folded.at(i).unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < size && folded.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(folded.at(i), folded.at(i + 1));
            width = 2;
        }
        const bool inWord = c < 0x80
                                ? (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')
                                : isWordCharacter(c);
        if (inWord && wordStart < 0) {
            wordStart = i;
        } else if (!inWord && wordStart >= 0) {
            addTerm(terms, folded.mid(wordStart, i - wordStart));
            wordStart = -1;
        }
        i += width;
    }
    if (wordStart >= 0) {
        addTerm(terms, folded.mid(wordStart));
    }
    return terms;
}

QString searchedQuestion(const QString& question) {
    qsizetype length = std::min(question.size(), searchedQuestionLength);
    if (length < question.size() && length > 0 && question[length - 1].isHighSurrogate()) {
        --length;
    }
    return question.left(length);
}

QSet<QString> searchTermSet(const QString& text) {
    const QStringList terms = searchTerms(text);
    return QSet<QString>(terms.begin(), terms.end());
}

} // namespace SesviraKit
