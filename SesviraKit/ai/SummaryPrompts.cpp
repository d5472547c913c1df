#include "SesviraKit/ai/SummaryPrompts.h"

namespace SesviraKit::SummaryPrompts {

QString instructions(bool english) {
    if (english) {
        return QStringLiteral("You summarize meetings in English. The basis is an automatic transcript, it "
                              "may contain mishearings, "
                              "and it may be in another language. Do not invent anything: leave out what is "
                              "not in the text. Keep "
                              "speaker names exactly as they appear in the transcript. The user's notes are "
                              "especially important "
                              "and belong in the summary.");
    }
    return QStringLiteral(
        "Du fasst Besprechungen auf Deutsch zusammen. Grundlage ist ein automatisches Transkript, es kann "
        "Hörfehler enthalten. Erfinde nichts: Was nicht im Text steht, lässt du weg. Namen von Sprechern "
        "übernimmst du so, wie sie im Transkript stehen. Notizen des Nutzers sind besonders wichtig und "
        "gehören "
        "in die Zusammenfassung.");
}

QString answerTemplate(bool english) {
    if (english) {
        return QStringLiteral("Reply only with this Markdown, without an introduction:\n"
                              "## Summary\n"
                              "(three to five sentences)\n"
                              "## Topics\n"
                              "- (bullet points)\n"
                              "## Decisions\n"
                              "- (bullet points, \"none\" if there were none)\n"
                              "## Action items\n"
                              "- [ ] Task – who – by when (if mentioned)\n"
                              "## Open questions\n"
                              "- (bullet points, \"none\" if there were none)");
    }
    return QStringLiteral("Antworte nur mit diesem Markdown, ohne Einleitung:\n"
                          "## Kurzfassung\n"
                          "(drei bis fünf Sätze)\n"
                          "## Themen\n"
                          "- (Stichpunkte)\n"
                          "## Entscheidungen\n"
                          "- (Stichpunkte, „keine“ wenn es keine gab)\n"
                          "## Aufgaben\n"
                          "- [ ] Aufgabe – wer – bis wann (wenn genannt)\n"
                          "## Offene Fragen\n"
                          "- (Stichpunkte, „keine“ wenn es keine gab)");
}

QString singlePass(bool english, const QString& text) {
    return answerTemplate(english) + QStringLiteral("\n\n") +
           (english ? QStringLiteral("Transcript") : QStringLiteral("Transkript")) + QStringLiteral(":\n") +
           text;
}

QString chunkNote(bool english, int part, int count, const QString& chunk) {
    const QString start = english ? QStringLiteral("This is part ") : QStringLiteral("Das ist Teil ");
    const QString between = english ? QStringLiteral(" of ") : QStringLiteral(" von ");
    const QString afterCount =
        english
            ? QStringLiteral(" of a longer meeting. Note in short bullet points: topics, decisions, action "
                             "items with owners and open questions.\n\nTranscript (part ")
            : QStringLiteral(" einer längeren Besprechung. Halte in knappen Stichpunkten fest: Themen, "
                             "Entscheidungen, Aufgaben mit Verantwortlichen und offene Fragen.\n\n"
                             "Transkript (Teil ");
    return start + QString::number(part) + between + QString::number(count) + afterCount +
           QString::number(part) + QStringLiteral("):\n") + chunk;
}

QString noteEntry(bool english, int part, const QString& reply) {
    return QStringLiteral("### ") + (english ? QStringLiteral("Part") : QStringLiteral("Teil")) +
           QLatin1Char(' ') + QString::number(part) + QLatin1Char('\n') + reply;
}

QString combining(bool english, const QStringList& notes) {
    const QString start =
        english
            ? QStringLiteral(
                  "Here are bullet points from all parts of a meeting. Combine them into one result "
                  "and remove duplicates.\n\n")
            : QStringLiteral("Hier sind Stichpunkte aus allen Teilen einer Besprechung. Fasse sie zu einem "
                             "Ergebnis zusammen und entferne Doppeltes.\n\n");
    return start + answerTemplate(english) + QStringLiteral("\n\n") + notes.join(QStringLiteral("\n\n"));
}

} // namespace SesviraKit::SummaryPrompts
