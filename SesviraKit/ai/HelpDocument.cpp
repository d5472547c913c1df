#include "SesviraKit/ai/HelpDocument.h"

#include "SesviraKit/ai/SearchTerms.h"
#include "SesviraKit/core/TextUnits.h"

#include <QHashFunctions>
#include <QRegularExpression>

#include <algorithm>

namespace SesviraKit {

namespace {

QString trimBlanksAndTabs(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && (text[start] == QLatin1Char(' ') || text[start] == QLatin1Char('\t'))) {
        ++start;
    }
    while (end > start && (text[end - 1] == QLatin1Char(' ') || text[end - 1] == QLatin1Char('\t'))) {
        --end;
    }
    return text.mid(start, end - start);
}

QString trimDateQuotes(const QString& text) {
    const auto strip = [](QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\'') ||
               c == QLatin1Char('"');
    };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && strip(text[start])) {
        ++start;
    }
    while (end > start && strip(text[end - 1])) {
        --end;
    }
    return text.mid(start, end - start);
}

} // namespace

QString HelpSection::markdown() const {
    return QStringLiteral("## ") + title + QStringLiteral("\n\n") + body;
}

size_t qHash(const HelpSection& section, size_t seed) noexcept {
    return qHashMulti(seed, section.title, section.body);
}

std::optional<HelpDocument> parseHelp(const QString& source) {
    QString text = source;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));

    HelpDocument document;
    QString body = text;
    if (text.startsWith(QLatin1String("---\n"))) {
        const qsizetype close = text.indexOf(QLatin1String("\n---\n"), 4);
        if (close >= 0) {
            const QString front = text.mid(4, close - 4);
            for (const QString& line : front.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
                if (line.startsWith(QLatin1String("updated:"))) {
                    document.updated = trimDateQuotes(line.mid(8));
                }
            }
            body = text.mid(close + 5);
        }
    }

    QStringList intro;
    QList<std::pair<QString, QStringList>> sections;
    for (const QString& line : body.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("## "))) {
            sections.append({trimBlanksAndTabs(line.mid(3)), {}});
        } else if (sections.isEmpty()) {
            intro.append(line);
        } else {
            sections.last().second.append(line);
        }
    }
    static const QRegularExpression datePattern(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (!datePattern.match(document.updated).hasMatch() || sections.size() < 3) {
        return std::nullopt;
    }
    document.intro = intro.join(QLatin1Char('\n')).trimmed();
    for (const auto& [title, lines] : sections) {
        document.sections.append(HelpSection{title, lines.join(QLatin1Char('\n')).trimmed()});
    }
    return document;
}

QList<HelpSection> HelpDocument::search(const QString& question, qsizetype limit) const {
    const QSet<QString> terms = searchTermSet(searchedQuestion(question));
    if (terms.isEmpty()) {
        return {};
    }
    QList<std::pair<int, qsizetype>> scored;
    for (qsizetype i = 0; i < sections.size(); ++i) {
        const QSet<QString> title = searchTermSet(sections[i].title);
        const QSet<QString> body = searchTermSet(sections[i].body);
        int score = 0;
        for (const QString& term : terms) {
            score += title.contains(term) ? 3 : body.contains(term) ? 1 : 0;
        }
        if (score > 0) {
            scored.append({score, i});
        }
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    QList<HelpSection> hits;
    for (const auto& [score, index] : scored) {
        if (hits.size() >= limit) {
            break;
        }
        hits.append(sections[index]);
    }
    return hits;
}

std::pair<QString, QList<HelpSection>> HelpDocument::helpContext(const QString& question,
                                                                 qsizetype budget) const {
    QStringList texts;
    QList<HelpSection> taken;
    qsizetype total = 0;
    for (const HelpSection& section : search(question, 3)) {
        const QString markdown = section.markdown();
        const qsizetype cost = TextUnits::length(markdown) + 2;
        if (total + cost <= budget) {
            total += cost;
            texts.append(markdown);
            taken.append(section);
        }
    }
    return {texts.join(QStringLiteral("\n\n")), taken};
}

} // namespace SesviraKit
