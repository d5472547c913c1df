#pragma once

#include <QString>
#include <QStringList>

// The fixed German and English texts of a summary's model calls.
namespace SesviraKit::SummaryPrompts {

// The system message of every summary call.
QString instructions(bool english);

// The answer format the single pass and the combining pass ask for: eleven lines, no final
// line break.
QString answerTemplate(bool english);

// The template, a blank line, the transcript label, ":\n" and the whole text.
QString singlePass(bool english, const QString& text);

// The request for notes on chunk `part` (from 1) of `count`, ending with the chunk.
QString chunkNote(bool english, int part, int count, const QString& chunk);

// "### Teil <part>\n" + the reply ("Part" in English).
QString noteEntry(bool english, int part, const QString& reply);

// The combining prompt start, the template, a blank line and the notes joined by blank lines.
QString combining(bool english, const QStringList& notes);

} // namespace SesviraKit::SummaryPrompts
