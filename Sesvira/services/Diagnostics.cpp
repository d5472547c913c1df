/*
 * Turns facts about the machine, its sound devices and the program's log into German report text,
 * and finds or builds what a support mail needs. The device table asks the sound server for its
 * lists, fills one DeviceValues per device and formats it with deviceLine; the model line and the
 * log section draw on files instead. Where a single device property, file or tool yields nothing,
 * a placeholder or an empty result takes its place, so the other parts can still be put together.
 * The functions share no data and need no order of calls.
 */
#include "Sesvira/services/Diagnostics.h"

#include "Sesvira/services/BuildInfo.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/LogTail.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/pulse/AudioProperty.h"
#include "SesviraKit/platform/pulse/PulseContext.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#include <cmath>

namespace Sesvira::Diagnostics {

using namespace SesviraKit;

namespace {

constexpr int logLineLimit = 20000;

// Without a key this gives the first line even when it is blank; with one, the value of the first
// line whose name matches exactly. An empty result can mean an unreadable file, a missing key or
// an empty value.
QString firstLine(const QString& path, const QString& key = {}) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Files of /proc and /sys report a size of 0, so atEnd() is true before the first read: read
    // until a read gives nothing.
    for (QByteArray raw = file.readLine(); !raw.isEmpty(); raw = file.readLine()) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (key.isEmpty()) {
            return line;
        }
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        // Names in /proc/cpuinfo are padded with tabs, hence the trimming before the comparison.
        // The line splits at its first colon, so "model name : A: B" gives "A: B".
        if (colon > 0 && line.left(colon).trimmed() == key) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return {};
}

} // namespace

QString supportAddress() {
    const QString configured = QSettings().value(QStringLiteral("supportAddress")).toString().trimmed();
    // Trimming comes first, so a setting of blanks counts as not set.
    return configured.isEmpty() ? BuildInfo::supportAddress() : configured;
}

QString transportText(uint32_t transport) {
    switch (transport) {
    case AudioProperty::transportBuiltIn:
        return QStringLiteral("eingebaut");
    case AudioProperty::transportUSB:
        return QStringLiteral("USB");
    case AudioProperty::transportBluetooth:
        return QStringLiteral("Bluetooth");
    case AudioProperty::transportVirtual:
        return QStringLiteral("virtuell");
    default:
        return QStringLiteral("sonstig");
    }
}

QString deviceLine(const DeviceValues& device) {
    // Converting a NaN or infinite double to an integer is undefined in C++, so such rates become
    // 0 before the cast below. The cast drops fractions: 44100.9 shows as 44100.
    const double rate = std::isfinite(device.sampleRate) && device.sampleRate > 0 ? device.sampleRate : 0;
    QString line = QStringLiteral("%1: %2 Hz, ein %3 / aus %4 Kanäle, %5")
                       .arg(device.name)
                       .arg(qulonglong(rate))
                       .arg(device.inputChannels)
                       .arg(device.outputChannels)
                       .arg(transportText(device.transport));
    // A default input named "Mic" with 48000 Hz, 2 inputs and an unlisted transport ends up as
    // "Mic: 48000 Hz, ein 2 / aus 0 Kanäle, sonstig, Standard-Eingang".
    QStringList marks;
    if (device.defaultInput) {
        marks << QStringLiteral("Standard-Eingang");
    }
    if (device.defaultOutput) {
        marks << QStringLiteral("Standard-Ausgang");
    }
    if (!marks.isEmpty()) {
        line += QStringLiteral(", ") + marks.join(QStringLiteral(", "));
    }
    return line;
}

QStringList audioDevices() {
    return audioDevices(Pulse::Context::shared());
}

QStringList audioDevices(Pulse::Context& context) {
    std::vector<Pulse::DeviceInfo> sinks;
    std::vector<Pulse::DeviceInfo> sources;
    // Both lists are read in one block: if the sources fail, the sinks already read are dropped
    // too, and the table is empty rather than half complete.
    try {
        sinks = context.sinks();
        sources = context.sources();
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << "Diagnose: Audiogeräte nicht lesbar:" << describe(error);
        return {};
    }
    // A value that cannot be read stays invalid, so no device is marked.
    uint32_t defaultOutput = Pulse::invalidIndex;
    uint32_t defaultInput = Pulse::invalidIndex;
    // Input and output have a block each, so a failure with one still lets the other be marked.
    try {
        readAudioProperty(context, AudioObject::system(), AudioProperty::defaultOutputDevice, defaultOutput);
    } catch (const std::exception&) {
    }
    try {
        readAudioProperty(context, AudioObject::system(), AudioProperty::defaultInputDevice, defaultInput);
    } catch (const std::exception&) {
    }
    // Reads the properties one by one, each with its own fallback, so a device with one unreadable
    // property keeps its line. Channels and default marks are left to the loops below, which know
    // the direction.
    auto valuesOf = [&](AudioObject object) {
        DeviceValues values;
        try {
            readAudioProperty(context, object, AudioProperty::objectName, values.name);
        } catch (const std::exception&) {
            values.name = QStringLiteral("?");
        }
        try {
            readAudioProperty(context, object, AudioProperty::nominalSampleRate, values.sampleRate);
        } catch (const std::exception&) {
            values.sampleRate = 0;
        }
        try {
            readAudioProperty(context, object, AudioProperty::transportType, values.transport);
        } catch (const std::exception&) {
            values.transport = 0;
        }
        return values;
    };
    QStringList lines;
    for (const Pulse::DeviceInfo& sink : sinks) {
        DeviceValues values = valuesOf(AudioObject::sink(sink.index));
        values.outputChannels = sink.sampleSpec.channels;
        values.defaultOutput = sink.index == defaultOutput;
        lines << deviceLine(values);
    }
    for (const Pulse::DeviceInfo& source : sources) {
        // A monitor source records what a sink plays; listing it would show that output a second
        // time as an input.
        if (source.isMonitor()) {
            continue;
        }
        DeviceValues values = valuesOf(AudioObject::source(source.index));
        values.inputChannels = source.sampleSpec.channels;
        values.defaultInput = source.index == defaultInput;
        lines << deviceLine(values);
    }
    return lines;
}

QString hardwareModel(const QString& productFile, const QString& cpuFile) {
    const QString product = firstLine(productFile);
    // x86 names the model per core; ARM boards name the board or the processor instead.
    QString cpu;
    // Each key searches the file from its start, so the order here decides and not the order in
    // the file: where both "Processor" and "Hardware" have a value, "Hardware" wins.
    for (const char* key : {"model name", "Hardware", "Processor", "cpu model"}) {
        cpu = firstLine(cpuFile, QLatin1String(key));
        if (!cpu.isEmpty()) {
            break;
        }
    }
    QStringList parts;
    for (const QString& part : {product, cpu}) {
        if (!part.isEmpty()) {
            parts << part;
        }
    }
    return parts.isEmpty() ? QStringLiteral("?") : parts.join(QStringLiteral(" / "));
}

QString logLines(const QDate& today) {
    static const QString own = QStringLiteral("com.kestrova.sesvira");
    // Keeps the program's own entries of every level, and from other categories the errors alone.
    const auto entries = readLogTail(logFilePath(), logLineLimit, [](const LogEntry& entry) {
        return entry.category.startsWith(own) || entry.isError();
    });
    QString text;
    for (const LogEntry& entry : entries) {
        const QDateTime local = entry.time.toLocalTime();
        // One line per entry: the log holds earlier runs too, so an entry of another day names it.
        if (local.date() != today) {
            text += local.date().toString(QStringLiteral("dd.MM.yyyy")) + QLatin1Char(' ');
        }
        QString category = entry.category;
        // The dot belongs to the test, so a category that is just the bare prefix stays whole,
        // while the prefix followed by ".audio" becomes "audio".
        if (category.startsWith(own + QLatin1Char('.'))) {
            category = category.mid(own.size() + 1);
        }
        QString message = entry.message;
        // CR LF is reduced to LF first; otherwise a carriage return would stay in the line before
        // the mark. "a", CR LF, "b" becomes "a ⏎ b".
        message.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        message.replace(QLatin1Char('\n'), QStringLiteral(" ⏎ "));
        text += local.time().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") +
                (entry.isError() ? QStringLiteral("FEHLER ") : QString()) + QLatin1Char('[') + category +
                QStringLiteral("] ") + message + QLatin1Char('\n');
    }
    return text.isEmpty() ? QStringLiteral("\n") : text;
}

QString reportFileName(const QDateTime& moment) {
    // Hyphens replace the colons of the time, which some file systems refuse in names. The name is
    // exact to the second, so two moments within one second share it.
    return QStringLiteral("Sesvira-Diagnose-") +
           moment.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss")) + QStringLiteral(".log");
}

QString reportFolder() {
    return stateFolder();
}

std::optional<QString> mailHandler() {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (tool.isEmpty()) {
        return std::nullopt;
    }
    QProcess process;
    process.start(tool, {QStringLiteral("query"), QStringLiteral("default"),
                         QStringLiteral("x-scheme-handler/mailto")});
    // xdg-mime is a shell script; a busy machine can take a few seconds.
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        // A failed start, a timeout, a crash and a non-zero exit code all end here. After a
        // timeout the tool is still running, so it is killed before its QProcess goes out of
        // scope.
        process.kill();
        return std::nullopt;
    }
    const QString id = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // A successful run with no output means that no handler is set.
    return id.isEmpty() ? std::nullopt : std::optional<QString>(id);
}

QByteArray mailtoURL(const QString& address, const QString& subject, const QString& body) {
    // Everything outside the unreserved set is encoded, so "&", "=", "#" and "+" in a text can
    // neither end a field nor start another; line breaks go as CR LF.
    auto encode = [](QString text) {
        // Existing CR LF pairs become LF first, or the next step would turn them into CR CR LF.
        // Either kind of break ends up as "%0D%0A".
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
        return QUrl::toPercentEncoding(text);
    };
    // The "@" of the address stays readable; a "?" or "&" in it is encoded and cannot start the
    // fields early.
    return "mailto:" + QUrl::toPercentEncoding(address, "@") + "?subject=" + encode(subject) +
           "&body=" + encode(body);
}

} // namespace Sesvira::Diagnostics
