#include "SesviraKit/ai/SummaryText.h"

#include "SesviraKit/core/TextUnits.h"

#include <QLocale>

namespace SesviraKit::SummaryText {

QStringList chunks(const QString& text, qsizetype limit) {
    if (TextUnits::length(text) <= limit) {
        return {text};
    }
    QStringList result;
    QString current;
    qsizetype currentLength = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const qsizetype lineLength = TextUnits::length(line);
        if (currentLength + lineLength + 1 > limit && !current.isEmpty()) {
            result.append(current);
            current.clear();
            currentLength = 0;
        }
        current += line + QLatin1Char('\n');
        currentLength += lineLength + 1;
    }
    if (!current.isEmpty()) {
        result.append(current);
    }
    return result;
}

QString stripThinking(const QString& text) {
    // Each block from "<think>" to the first "</think>" after it; an opening without an end
    // stays, and so does everything after it (no end follows it anywhere).
    static const QString open = QStringLiteral("<think>");
    static const QString close = QStringLiteral("</think>");
    QString stripped;
    qsizetype from = 0;
    for (;;) {
        const qsizetype start = text.indexOf(open, from);
        const qsizetype end = start < 0 ? -1 : text.indexOf(close, start + open.size());
        if (end < 0) {
            stripped += QStringView(text).mid(from);
            break;
        }
        stripped += QStringView(text).mid(from, start - from);
        from = end + close.size();
    }
    return stripped.trimmed();
}

QStringList preferredLanguages() {
    // "de_AT.UTF-8@euro" is "de-AT".
    const auto language = [](QString entry) {
        entry = entry.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0).trimmed();
        entry.replace(QLatin1Char('_'), QLatin1Char('-'));
        return entry == QLatin1String("C") || entry == QLatin1String("POSIX") ? QString() : entry;
    };
    QStringList result;
    for (const QString& entry :
         qEnvironmentVariable("LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (const QString name = language(entry); !name.isEmpty()) {
            result << name;
        }
    }
    if (!result.isEmpty()) {
        return result;
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(variable);
        if (!value.isEmpty()) {
            const QString name = language(value);
            return name.isEmpty() ? QStringList() : QStringList{name};
        }
    }
    return {};
}

QString cutToLength(const QString& text) {
    if (text.size() <= maxReplyCharacters) {
        return text;
    }
    qsizetype end = text.lastIndexOf(QLatin1Char('\n'), maxReplyCharacters);
    if (end < maxReplyCharacters - 1000) {
        end = maxReplyCharacters;
        if (text[end - 1].isHighSurrogate()) {
            --end;
        }
    }
    return text.left(end) + QStringLiteral("\n\n*(Gekürzt: Der Text war länger als %1 Zeichen.)*")
                                .arg(QLocale(QLocale::German).toString(maxReplyCharacters));
}

bool prefersEnglish() {
    const QStringList languages = preferredLanguages();
    return !languages.isEmpty() && languages.first().startsWith(QLatin1String("en"));
}

} // namespace SesviraKit::SummaryText
