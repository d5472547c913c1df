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

// Words that never become terms (already folded).
const QSet<QString>& stopWords();
// Stem to the stem that stands for it.
const QHash<QString, QString>& synonymStems();

} // namespace SesviraKit
