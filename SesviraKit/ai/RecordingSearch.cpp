/*
 * Finds the parts of the user's recordings that fit a question and joins them into one numbered
 * text with its list of sources. Each recording is cut into passages, and their stems are compared
 * with those of the question. Rare stems weigh more, and a match in a recording's name adds to
 * each of its passages. The best passages that fit the budget are then grouped under their
 * recording. All working data is local to a call.
 */
#include "SesviraKit/ai/RecordingSearch.h"

#include "SesviraKit/ai/SearchTerms.h"
#include "SesviraKit/ai/SummaryText.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/core/TextUnits.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace SesviraKit {

size_t qHash(const AskSource& source, size_t seed) noexcept {
    return qHashMulti(seed, source.number, source.recording);
}

namespace RecordingSearch {

namespace {

constexpr qsizetype passageCharacters = 1500;

// The stems are worked out once here and kept with the passage, so counting and scoring later need
// only set look-ups. Chunks of nothing but white space are dropped, which keeps the text of a
// passage non-empty.
void addChunks(std::vector<Passage>& out, const Recording& recording, const QString& label,
               const QString& text) {
    for (const QString& chunk : SummaryText::chunks(text, passageCharacters)) {
        const QString trimmed = chunk.trimmed();
        if (!trimmed.isEmpty()) {
            out.push_back(Passage{recording, label, trimmed, searchTermSet(trimmed)});
        }
    }
}

} // namespace

std::vector<Passage> passages(const Recording& recording) {
    std::vector<Passage> out;
    if (const auto summary = recording.loadSummary()) {
        addChunks(out, recording, QStringLiteral("Zusammenfassung"), summary->text);
    }
    // The notes stand in only when no transcript can be loaded; one that loads keeps them out,
    // even if it yields no passage.
    if (const auto transcript = recording.loadTranscript()) {
        addChunks(out, recording, QStringLiteral("Auszug aus dem Transkript"),
                  recording.transcriptText(*transcript));
    } else {
        // All notes form a single passage that is not cut into chunks, so it can be longer than
        // passageCharacters.
        QStringList lines;
        for (const RecordingNote& note : recording.loadNotes()) {
            lines << QStringLiteral("[") + Format::time(note.time) + QStringLiteral("] NOTIZ DES NUTZERS: ") +
                         note.text;
        }
        const QString text = lines.join(QLatin1Char('\n')).trimmed();
        if (!text.isEmpty()) {
            out.push_back(Passage{recording, QStringLiteral("Notizen"), text, searchTermSet(text)});
        }
    }
    return out;
}

QHash<QString, double> termWeights(const QSet<QString>& stems, const QHash<QString, int>& documentFrequency,
                                   double n) {
    QHash<QString, double> weights;
    for (const QString& stem : stems) {
        // The 1 added to the frequency avoids a division by zero for a stem found in no passage,
        // and the 0.1 keeps a stem found everywhere above zero. With 9 passages the caller gives n
        // = 10: a stem in one passage weighs ln(10 / 2) + 0.1, about 1.71, and one in all nine
        // ln(10 / 10) + 0.1 = 0.1.
        weights.insert(stem, std::log(n / (double(documentFrequency.value(stem, 0)) + 1.0)) + 0.1);
    }
    return weights;
}

QString headerDate(const QDateTime& created) {
    return Format::dateTime(created);
}

std::optional<AskContext> askContext(const QString& question, const std::vector<Recording>& recordings,
                                     qsizetype budget) {
    const QSet<QString> questionSet = searchTermSet(searchedQuestion(question));
    if (questionSet.isEmpty()) {
        return std::nullopt;
    }
    // A fixed order of summation, so equal term sets give exactly equal scores.
    QStringList questionTerms(questionSet.begin(), questionSet.end());
    questionTerms.sort();

    std::vector<Passage> all;
    for (const Recording& recording : recordings) {
        for (Passage& passage : passages(recording)) {
            all.push_back(std::move(passage));
        }
    }
    if (all.empty()) {
        return std::nullopt;
    }
    QHash<QString, int> documentFrequency;
    for (const Passage& passage : all) {
        for (const QString& term : questionTerms) {
            if (passage.stems.contains(term)) {
                documentFrequency[term] += 1;
            }
        }
    }
    const QHash<QString, double> weights =
        termWeights(questionSet, documentFrequency, double(all.size()) + 1.0);
    // Filled for every recording, so the look-up by audio() in the scoring loop finds its entry
    // and adds none.
    QHash<QString, QSet<QString>> nameStems;
    for (const Recording& recording : recordings) {
        nameStems.insert(recording.audio(), searchTermSet(recording.name()));
    }

    // Points into `all`, which therefore must not grow or be reordered from here until the text is
    // built.
    struct Candidate {
        const Passage* passage;
        double score;
    };
    std::vector<Candidate> candidates;
    for (const Passage& passage : all) {
        const QSet<QString>& names = nameStems[passage.recording.audio()];
        double textScore = 0;
        double nameScore = 0;
        bool matched = false;
        for (const QString& term : questionTerms) {
            if (passage.stems.contains(term)) {
                textScore += weights.value(term);
                matched = true;
            }
            if (names.contains(term)) {
                nameScore += weights.value(term);
                matched = true;
            }
        }
        if (matched) {
            // A match in the name counts half and goes to every passage of that recording, so a
            // passage can qualify by the name alone.
            candidates.push_back({&passage, textScore + 0.5 * nameScore});
        }
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    // Equal scores put the newer recording first. The stable sort keeps passages of one recording
    // in their order of reading, summary before transcript.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) {
            return a.score > b.score;
        }
        return a.passage->recording.created() > b.passage->recording.created();
    });

    std::vector<const Passage*> taken;
    qsizetype spent = 0;
    for (const Candidate& candidate : candidates) {
        const qsizetype cost =
            TextUnits::length(candidate.passage->text) + TextUnits::length(candidate.passage->label);
        // A passage that does not fit is skipped and the smaller ones after it still get a chance.
        // With a budget of 3000 and costs of 1510, 1600 and 1400, the first and third are taken
        // (2910).
        if (taken.empty() || spent + cost <= budget) {
            taken.push_back(candidate.passage);
            spent += cost;
        }
    }

    AskContext context;
    QHash<QString, int> numbers;
    for (const Passage* passage : taken) {
        if (!numbers.contains(passage->recording.audio())) {
            // Numbers start at 1 and follow the best passage of each recording, so source 1 holds
            // the top match.
            const int number = int(context.sources.size()) + 1;
            numbers.insert(passage->recording.audio(), number);
            context.sources.push_back(AskSource{number, passage->recording});
        }
    }
    QStringList blocks;
    for (const AskSource& source : context.sources) {
        // Only the literal goes through arg(), before the name is added, so a "%1" in a
        // recording's name stays as it is.
        QString block = QStringLiteral("[%1] Aufnahme „").arg(source.number) + source.recording.name() +
                        QStringLiteral("“ vom ") + headerDate(source.recording.created());
        for (const Passage* passage : taken) {
            if (passage->recording.audio() == source.recording.audio()) {
                block += QLatin1Char('\n') + passage->label + QStringLiteral(":\n") + passage->text;
            }
        }
        blocks.append(block);
    }
    context.text = blocks.join(QStringLiteral("\n\n"));
    return context;
}

} // namespace RecordingSearch

} // namespace SesviraKit
