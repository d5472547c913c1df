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

// Lower case without accents or umlaut dots, as German case- and diacritic-insensitive
// comparison folds ("Über" → "uber"); "ß" stays. Latin text goes through a table made once; other
// text is folded a piece at a time (normalising a pasted megabyte whole took seconds). A piece
// starts at an ASCII character or a CJK ideograph: canonical composition never takes one of those
// as its second part, so the pieces fold as the whole text would.
QString fold(const QString& text) {
    constexpr char16_t tableSize = 0x0300;
    static const std::vector<QString> table = [] {
        std::vector<QString> made(tableSize);
        for (char16_t c = 0; c < tableSize; ++c) {
            made[c] = foldSlow(QString(QChar(c)));
        }
        return made;
    }();
    QString folded;
    folded.reserve(text.size());
    const auto startsPiece = [](QChar c) {
        return c.unicode() < 0x80 || (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF);
    };
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = start + 1;
        while (end < text.size() && !startsPiece(text[end])) {
            ++end;
        }
        const QStringView piece = QStringView(text).mid(start, end - start);
        const bool latin =
            std::all_of(piece.begin(), piece.end(), [](QChar c) { return c.unicode() < tableSize; });
        if (latin) {
            for (const QChar c : piece) {
                folded.append(table[c.unicode()]);
            }
        } else {
            folded.append(foldSlow(piece.toString()));
        }
        start = end;
    }
    return folded;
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

QSet<QString> searchTermSet(const QString& text) {
    const QStringList terms = searchTerms(text);
    return QSet<QString>(terms.begin(), terms.end());
}

} // namespace SesviraKit
