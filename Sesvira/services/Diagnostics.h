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

// The pieces of the diagnostic report and the support mail that need neither the model nor a window:
// the support address, the device table, the machine, our log's lines, the report's name and folder,
// the mail handler and mailto addresses. No state: every call starts afresh. The report of the
// running program and the mail with its alerts are in views/common/DiagnosticReport.h.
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
QString hardwareModel(const QString& productFile = QStringLiteral("/sys/class/dmi/id/product_name"),
                      const QString& cpuFile = QStringLiteral("/proc/cpuinfo"));

// Our own log's recent entries (earlier runs included), one line each, ending with a line break; an
// entry of a day other than `today` starts with its date. Throws when the log file exists but cannot
// be read.
QString logLines(const QDate& today = QDate::currentDate());

// "Sesvira-Diagnose-2026-12-18T00-22-41.log" for that moment in UTC.
QString reportFileName(const QDateTime& moment);
// Beside the log, in the state folder.
QString reportFolder();

// The default mail handler's desktop id ("thunderbird.desktop"), or none.
std::optional<QString> mailHandler();
// "mailto:<address>?subject=…&body=…" with every byte outside the unreserved set percent-encoded.
QByteArray mailtoURL(const QString& address, const QString& subject, const QString& body);

} // namespace Diagnostics

} // namespace Sesvira
