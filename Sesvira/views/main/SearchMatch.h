#pragma once

#include <QString>
#include <QStringList>

namespace Sesvira::SearchMatch {

// The words of a search as typed: split at U+0020 only, empty pieces dropped.
QStringList words(const QString& search);

// Decomposed, combining marks dropped, case-folded: "Müller" and "MULLER" both give "muller".
QString folded(const QString& text);

// Every word (already folded or not) is contained in `name`; no words match everything.
bool matches(const QString& name, const QStringList& words);

} // namespace Sesvira::SearchMatch
