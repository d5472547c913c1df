#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <vector>

namespace SesviraKit {

// The attributes of one run of styled text. Paragraph attributes (line spacing, space before,
// alignment) are taken from the first character of each paragraph.
struct TextStyle {
    QFont font;
    QColor color = QColor(0, 0, 0);
    qreal kerning = 0;     // extra advance after every character, in points
    qreal lineSpacing = 0; // extra space between the lines of one paragraph, in points
    qreal spaceBefore = 0; // space above the paragraph, in points
    Qt::Alignment alignment = Qt::AlignLeft;

    // The user-interface font in regular or bold form at a size in points; "Helvetica" when the
    // platform names none.
    static QFont systemFont(qreal pointSize, bool bold);
};

// Text with per-run styles; a line feed ends a paragraph. Positions count UTF-16 units of `string`.
class StyledText {
public:
    struct Run {
        qsizetype start = 0;
        qsizetype length = 0;
        TextStyle style;
    };

    void append(const QString& text, const TextStyle& style);
    void append(const StyledText& other);

    const QString& string() const { return text_; }
    qsizetype length() const { return text_.size(); }
    bool isEmpty() const { return text_.isEmpty(); }
    const std::vector<Run>& runs() const { return runs_; }

    // The style of the character at `index` (clamped into the text); nullptr for an empty text.
    const TextStyle* styleAt(qsizetype index) const;

private:
    QString text_;
    std::vector<Run> runs_;
};

} // namespace SesviraKit
