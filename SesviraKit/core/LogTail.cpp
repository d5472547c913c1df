#include "SesviraKit/core/LogTail.h"

#include "SesviraKit/core/SesviraError.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace SesviraKit {

namespace {

constexpr qint64 blockSize = 1 << 20;

// "2026-12-18T00:22:41.123Z level category message" (an offset in place of the Z is read too)
bool parseHeader(const QByteArray& line, LogEntry& entry) {
    if (line.size() < 25 || line[4] != '-' || line[7] != '-' || line[10] != 'T' || line[13] != ':' ||
        line[16] != ':') {
        return false;
    }
    const int timeEnd = line.indexOf(' ');
    if (timeEnd < 19) {
        return false;
    }
    QDateTime time = QDateTime::fromString(QString::fromLatin1(line.left(timeEnd)), Qt::ISODateWithMs);
    if (!time.isValid()) {
        return false;
    }
    const int levelEnd = line.indexOf(' ', timeEnd + 1);
    if (levelEnd < 0) {
        return false;
    }
    int categoryEnd = line.indexOf(' ', levelEnd + 1);
    if (categoryEnd < 0) {
        categoryEnd = int(line.size());
    }
    entry.time = time.toUTC();
    entry.level = QString::fromUtf8(line.mid(timeEnd + 1, levelEnd - timeEnd - 1));
    entry.category = QString::fromUtf8(line.mid(levelEnd + 1, categoryEnd - levelEnd - 1));
    entry.message = categoryEnd < line.size() ? QString::fromUtf8(line.mid(categoryEnd + 1)) : QString();
    return true;
}

// Walks one file from its end; returns false once `limit` entries are collected.
bool readBackwards(const QString& path, int limit, const std::function<bool(const LogEntry&)>& accept,
                   int maxMessage, std::vector<LogEntry>& newestFirst) {
    QFile file(path);
    if (!file.exists()) {
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw SesviraError::message(QStringLiteral("Das Protokoll „%1“ kann nicht gelesen werden: %2")
                                        .arg(QFileInfo(path).fileName(), file.errorString()));
    }
    qint64 position = file.size();
    QByteArray carry; // the start of a line whose beginning lies in the next block to read
    std::vector<QByteArray> continuation; // newest first

    auto takeLine = [&](QByteArray line) -> bool {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        LogEntry entry;
        if (!parseHeader(line, entry)) {
            continuation.push_back(std::move(line));
            return true;
        }
        for (auto it = continuation.rbegin(); it != continuation.rend(); ++it) {
            if (entry.message.size() > maxMessage) {
                break;
            }
            entry.message += QLatin1Char('\n') + QString::fromUtf8(*it);
        }
        continuation.clear();
        if (entry.message.size() > maxMessage) {
            entry.message.truncate(maxMessage);
        }
        if (accept(entry)) {
            newestFirst.push_back(std::move(entry));
            if (int(newestFirst.size()) >= limit) {
                return false;
            }
        }
        return true;
    };

    bool trailing = true; // the file's final line break ends the last line, it starts none
    while (position > 0) {
        const qint64 start = std::max<qint64>(0, position - blockSize);
        if (!file.seek(start)) {
            throw SesviraError::message(QStringLiteral("Das Protokoll „%1“ kann nicht gelesen werden: %2")
                                            .arg(QFileInfo(path).fileName(), file.errorString()));
        }
        QByteArray block = file.read(position - start);
        if (block.size() != position - start) {
            throw SesviraError::message(QStringLiteral("Das Protokoll „%1“ kann nicht gelesen werden: %2")
                                            .arg(QFileInfo(path).fileName(), file.errorString()));
        }
        position = start;
        block += carry;
        qsizetype end = block.size();
        if (trailing && end > 0 && block[end - 1] == '\n') {
            --end;
        }
        trailing = false;
        qsizetype newline;
        while (end > 0 && (newline = block.lastIndexOf('\n', end - 1)) >= 0) {
            if (!takeLine(block.mid(newline + 1, end - newline - 1))) {
                return false;
            }
            end = newline;
        }
        carry = block.left(end);
    }
    if (!carry.isEmpty() && !takeLine(carry)) {
        return false;
    }
    // Lines before the first time stamp have lost their entry to the older copy; they are dropped.
    return true;
}

} // namespace

std::vector<LogEntry> readLogTail(const QString& path, int limit,
                                  const std::function<bool(const LogEntry&)>& accept, int maxMessage) {
    std::vector<LogEntry> entries;
    if (limit <= 0) {
        return entries;
    }
    if (readBackwards(path, limit, accept, maxMessage, entries)) {
        readBackwards(path + QStringLiteral(".1"), limit, accept, maxMessage, entries);
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

} // namespace SesviraKit
