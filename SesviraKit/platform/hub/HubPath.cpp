#include "SesviraKit/platform/hub/HubPath.h"

#include <QRegularExpression>

namespace SesviraKit::HubPath {

QString bookkeepingFolderName() {
    return QStringLiteral(".sesvira-hub");
}

bool isSafe(const QString& path) {
    if (path.isEmpty() || path.size() > 4096 || path.startsWith(QLatin1Char('/'))) {
        return false;
    }
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || c == QLatin1Char('\\')) {
            return false;
        }
    }
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
            return false;
        }
    }
    return parts.first() != bookkeepingFolderName();
}

bool isValidRepository(const QString& repository) {
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]{0,95}/[A-Za-z0-9_][A-Za-z0-9._-]{0,95}$"));
    return pattern.match(repository).hasMatch() && !repository.contains(QLatin1String(".."));
}

namespace {

// Iterative wildcard match with one back-tracking point for "*", which is enough because "*"
// crosses "/" here.
bool matchFrom(const QString& pattern, const QString& text) {
    qsizetype p = 0;
    qsizetype t = 0;
    qsizetype starP = -1;
    qsizetype starT = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const QChar pc = pattern[p];
            if (pc == QLatin1Char('*')) {
                starP = p++;
                starT = t;
                continue;
            }
            if (pc == QLatin1Char('?')) {
                ++p;
                ++t;
                continue;
            }
            if (pc == QLatin1Char('[')) {
                qsizetype q = p + 1;
                bool negate = false;
                if (q < pattern.size() &&
                    (pattern[q] == QLatin1Char('!') || pattern[q] == QLatin1Char('^'))) {
                    negate = true;
                    ++q;
                }
                const qsizetype setStart = q;
                bool found = false;
                while (q < pattern.size() && (pattern[q] != QLatin1Char(']') || q == setStart)) {
                    if (q + 2 < pattern.size() && pattern[q + 1] == QLatin1Char('-') &&
                        pattern[q + 2] != QLatin1Char(']')) {
                        if (text[t] >= pattern[q] && text[t] <= pattern[q + 2]) {
                            found = true;
                        }
                        q += 3;
                    } else {
                        if (text[t] == pattern[q]) {
                            found = true;
                        }
                        ++q;
                    }
                }
                if (q < pattern.size()) { // a closed set
                    if (found != negate) {
                        p = q + 1;
                        ++t;
                        continue;
                    }
                } else if (text[t] == pc) { // an unclosed "[" is a plain character
                    ++p;
                    ++t;
                    continue;
                }
            } else if (pc == text[t]) {
                ++p;
                ++t;
                continue;
            }
        }
        if (starP < 0) {
            return false;
        }
        p = starP + 1;
        t = ++starT;
    }
    while (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
        ++p;
    }
    return p == pattern.size();
}

} // namespace

bool matches(const QString& pattern, const QString& path) {
    return matchFrom(pattern, path);
}

bool matchesAny(const QStringList& patterns, const QString& path) {
    for (const QString& pattern : patterns) {
        if (matches(pattern, path)) {
            return true;
        }
    }
    return false;
}

} // namespace SesviraKit::HubPath
