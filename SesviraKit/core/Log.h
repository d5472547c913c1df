#pragma once

#include <QLoggingCategory>
#include <QString>

namespace SesviraKit {

// The one logger: category "com.kestrova.sesvira.app". Texts are German. Levels: events with
// SV_LOG ("default"), handled failures with SV_LOG_ERROR ("error"), counts with SV_LOG_INFO ("info").
const QLoggingCategory& appLogger();

// Installs the message handler that writes every entry to stderr and appends it to the log file
// (one line: time, level, category, message). Safe to call more than once.
void installLogHandler();

// "<AppLocalDataLocation>/Logs/sesvira.log".
QString logFilePath();

} // namespace SesviraKit

#define SV_LOG() qCInfo(SesviraKit::appLogger).noquote()
#define SV_LOG_ERROR() qCCritical(SesviraKit::appLogger).noquote()
#define SV_LOG_INFO() qCDebug(SesviraKit::appLogger).noquote()
