#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

namespace SesviraKit {

// Short comparable stems of a German or English text: folded (lower case, no diacritics), split at
// everything that is not a letter, mark or digit, words of at least three characters that are no
// stop words, cut to five characters, a few German stems mapped onto one. In text order, with
// duplicates. Pure and thread-safe.
QStringList searchTerms(const QString& text);

// The same as a set.
QSet<QString> searchTermSet(const QString& text);

// The most of a question that the searches read (UTF-16 units): a question is a sentence or a
// few, and a pasted page only made every search slower, seconds for a megabyte.
constexpr qsizetype searchedQuestionLength = 2000;
// The question cut to that length, a surrogate pair kept whole.
QString searchedQuestion(const QString& question);

// Words that never become terms (already folded).
const QSet<QString>& stopWords();
// Stem to the stem that stands for it.
const QHash<QString, QString>& synonymStems();

} // namespace SesviraKit
