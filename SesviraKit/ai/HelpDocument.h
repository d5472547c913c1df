#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace SesviraKit {

// One "## " section of the help document.
struct HelpSection {
    QString title;
    QString body;

    // "## <title>\n\n<body>".
    QString markdown() const;
    bool operator==(const HelpSection&) const = default;
};

size_t qHash(const HelpSection& section, size_t seed = 0) noexcept;

// The parsed help document: its date from the front matter, the text before the first section,
// and the sections in document order.
struct HelpDocument {
    QString updated;
    QString intro;
    QList<HelpSection> sections;

    // At most `limit` sections that share terms with the question, best first (a term in the title
    // counts 3, in the body 1); ties keep document order.
    QList<HelpSection> search(const QString& question, qsizetype limit) const;

    // The best three hits that fit into `budget` characters, as Markdown joined by blank lines,
    // with the sections taken.
    std::pair<QString, QList<HelpSection>> helpContext(const QString& question, qsizetype budget) const;

    // True when `updated` is later than the other's (dates compare as text).
    bool isLaterThan(const HelpDocument& other) const { return updated > other.updated; }

    bool operator==(const HelpDocument&) const = default;
};

// The document in a help text, or nothing when it has no valid date ("yyyy-MM-dd" in the front
// matter's "updated:" line) or fewer than three sections.
std::optional<HelpDocument> parseHelp(const QString& text);

} // namespace SesviraKit
