#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <vector>

namespace SesviraKit {

// One entry of our log file: "<UTC time> <level> <category> <message>", where lines without a time
// stamp continue the message of the entry before.
struct LogEntry {
    QDateTime time; // UTC
    QString level;
    QString category;
    QString message;

    bool isError() const { return level == QLatin1String("error") || level == QLatin1String("fault"); }
};

// The newest `limit` entries that `accept` lets pass, oldest first. Reads the file backwards only as
// far as they need, then the older copy "<path>.1" when the file holds too few. A missing file gives
// no entries; one that exists but cannot be read throws SesviraError. Messages are cut at
// `maxMessage` characters.
std::vector<LogEntry> readLogTail(const QString& path, int limit,
                                  const std::function<bool(const LogEntry&)>& accept, int maxMessage = 1000);

} // namespace SesviraKit
