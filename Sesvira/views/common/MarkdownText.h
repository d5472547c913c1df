#pragma once

#include <QStringList>
#include <QTextBrowser>

#include <vector>

class QTextCursor;
class QTextDocument;

namespace Sesvira {

// Shows Markdown written by a language model as styled, selectable text. Each line is classified
// on its own by a few fixed prefixes; only the text inside a line is parsed, and only for inline
// elements (emphasis, strong emphasis, strikethrough, inline code, links). Numbered lists, quotes,
// rules, tables and HTML stay as typed. The document is built through formats, so model output
// never reaches an HTML parser.
class MarkdownText : public QTextBrowser {
    Q_OBJECT
public:
    struct Line {
        enum Kind { heading, task, bullet, nothing, plain };
        Kind kind = nothing;
        bool done = false; // a ticked task
        QString text;      // the inline source shown
        bool operator==(const Line&) const = default;
    };

    // A run of text with one style.
    struct Span {
        QString text;
        bool strong = false;
        bool emphasis = false;
        bool strikethrough = false;
        bool code = false;
        QString link;
        bool operator==(const Span&) const = default;
    };

    explicit MarkdownText(QWidget* parent = nullptr);

    // Both callers split their text at every line feed and keep empty lines. The first lines open
    // at the top; later ones keep the reader's scroll position and selection.
    void setLines(const QStringList& lines);
    void setMarkdown(const QString& text) { setLines(text.split(QLatin1Char('\n'))); }
    const QStringList& lines() const { return lines_; }

    static Line line(const QString& line);
    static std::vector<Span> inlineSpans(const QString& text);
    // Builds the whole text into `document`, replacing what it held.
    static void render(QTextDocument* document, const QStringList& lines, const QFont& font,
                       const QPalette& palette);
    // Only web links open, in the default browser; every other scheme shows but opens nothing.
    static bool openLink(const QUrl& url);

    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();

    QStringList lines_;
    bool hasLines_ = false;
};

} // namespace Sesvira
