/*
 * Keeps one string plus a list of style runs that cover it without gaps, in order of their start.
 * Both append forms extend text and runs together, and styleAt depends on that order for its
 * binary search.
 */
#include "SesviraKit/platform/text/StyledText.h"

#include <QFontDatabase>

#include <algorithm>

namespace SesviraKit {

QFont TextStyle::systemFont(qreal pointSize, bool bold) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (font.family().isEmpty()) {
        font = QFont(QStringLiteral("Helvetica"));
    }
    font.setPointSizeF(pointSize);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

void StyledText::append(const QString& text, const TextStyle& style) {
    // An empty run would share its start with the next one.
    if (text.isEmpty()) {
        return;
    }
    runs_.push_back(Run{text_.size(), text.size(), style});
    text_ += text;
}

void StyledText::append(const StyledText& other) {
    const qsizetype offset = text_.size();
    text_ += other.text_;
    for (Run run : other.runs_) {
        // Run starts are relative to their own text and shift by the length present before
        // joining.
        run.start += offset;
        runs_.push_back(std::move(run));
    }
}

const TextStyle* StyledText::styleAt(qsizetype index) const {
    if (runs_.empty()) {
        return nullptr;
    }
    index = std::clamp<qsizetype>(index, 0, text_.size() - 1);
    // Finds the first run starting after index and steps back one: with runs at 0 and 5, index 4
    // finds the run at 5 and returns the one at 0. The first run starts at 0, so a predecessor
    // exists.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), index,
                               [](qsizetype i, const Run& run) { return i < run.start; });
    return &std::prev(it)->style;
}

} // namespace SesviraKit
