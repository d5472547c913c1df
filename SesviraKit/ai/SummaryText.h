#pragma once

#include <QString>
#include <QStringList>

namespace SesviraKit::SummaryText {

// Cuts a text at line feeds into chunks of at most `limit` characters, each ending with a line
// feed; a text within the limit is its own single chunk, and a longer single line is never split.
QStringList chunks(const QString& text, qsizetype limit);

// The reply without "<think>…</think>" blocks, trimmed.
QString stripThinking(const QString& text);

// Prompts are English when the first preferred UI language starts with "en", else German. Read
// afresh every time.
bool prefersEnglish();

} // namespace SesviraKit::SummaryText
