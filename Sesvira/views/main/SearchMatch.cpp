#include "Sesvira/views/main/SearchMatch.h"

namespace Sesvira::SearchMatch {

QStringList words(const QString& search) {
    return search.split(QChar(u' '), Qt::SkipEmptyParts);
}

QString folded(const QString& text) {
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString result;
    result.reserve(decomposed.size());
    for (QChar c : decomposed) {
        const auto category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
            category == QChar::Mark_Enclosing) {
            continue;
        }
        result.append(c);
    }
    return result.toCaseFolded();
}

bool matches(const QString& name, const QStringList& words) {
    if (words.isEmpty()) {
        return true;
    }
    const QString haystack = folded(name);
    for (const QString& word : words) {
        if (!haystack.contains(folded(word))) {
            return false;
        }
    }
    return true;
}

} // namespace Sesvira::SearchMatch
