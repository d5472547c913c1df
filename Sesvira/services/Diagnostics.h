#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace SesviraKit::Pulse {
class Context;
}

namespace Sesvira {

class AppModel;

// The diagnostic report and the support mail. No state: every call starts afresh.
namespace Diagnostics {

// The makers' support address: the setting "supportAddress" when set, else the build's value.
QString supportAddress();

// What one line of the device table says about a device.
struct DeviceValues {
    QString name = QStringLiteral("?");
    double sampleRate = 0;
    uint32_t transport = 0;
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
    bool defaultInput = false;
    bool defaultOutput = false;
};

QString transportText(uint32_t transport);
QString deviceLine(const DeviceValues& device);
// Sinks, then the sources that are not monitors, of the sound server; none without a server.
QStringList audioDevices();
QStringList audioDevices(SesviraKit::Pulse::Context& context);

// "<product name> / <CPU model>", either alone when the other is unknown, "?" without both.
QString hardwareModel();

// The summary block, ending with a line break.
QString summary(AppModel& model, const QDateTime& now = QDateTime::currentDateTime());
QString summary(AppModel& model, const QDateTime& now, const QStringList& devices);

// Our own log's recent entries (earlier runs included), one line each, ending with a line break; an
// entry of a day other than `today` starts with its date. Throws when the log file exists but cannot
// be read.
QString logLines(const QDate& today = QDate::currentDate());

// "Sesvira-Diagnose-2026-12-18T00-22-41.log" for that moment in UTC.
QString reportFileName(const QDateTime& moment);
// Beside the log, in the state folder.
QString reportFolder();

// Writes the report and returns its path; throws the first error met. The log is read on a pool
// thread while the event loop keeps running.
QString createReport(AppModel& model, const QDateTime& now = QDateTime::currentDateTime());
// The report's path, or none after showing the failure alert.
std::optional<QString> reportFileOrAlert(AppModel& model);
// Writes the report and opens the support mail with it.
void reportAndMail(AppModel& model);

// The default mail handler's desktop id ("thunderbird.desktop"), or none.
std::optional<QString> mailHandler();
// "mailto:<address>?subject=…&body=…" with every byte outside the unreserved set percent-encoded.
QByteArray mailtoURL(const QString& address, const QString& subject, const QString& body);
void composeMail(const QString& subject, const QString& body, const std::optional<QString>& attachment);
void noMailAlert(const QString& title, const QString& text);

// True while a report is being written (buttons that start one are disabled meanwhile).
bool isWritingReport();

} // namespace Diagnostics

} // namespace Sesvira
