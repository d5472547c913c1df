/*
 * Loads a null sink through pactl and points this process's playback at it, records a source with
 * parec, and estimates the pitch of recorded samples. The module number decides what destruction
 * undoes: while it is negative, nothing is unloaded and PULSE_SINK stays as it was. That variable
 * belongs to the whole process, so of two sinks alive at once the later one sets it.
 */
#include "support/PulseTestSink.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace SesviraTest {

// The process id keeps sinks of test programs running at the same time apart, even under the same
// given name.
PulseTestSink::PulseTestSink(const QString& name)
    : name_(name + QStringLiteral("_%1").arg(QCoreApplication::applicationPid())) {
    QProcess load;
    load.start(QStringLiteral("pactl"), {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                         QStringLiteral("sink_name=") + name_});
    if (load.waitForFinished(5000) && load.exitCode() == 0) {
        // pactl prints the index of the module it loaded, which unload-module takes later.
        module_ = load.readAllStandardOutput().trimmed().toInt();
        setenv("PULSE_SINK", name_.toLocal8Bit().constData(), 1);
    }
}

PulseTestSink::~PulseTestSink() {
    if (module_ >= 0) {
        unsetenv("PULSE_SINK");
        QProcess::execute(QStringLiteral("pactl"),
                          {QStringLiteral("unload-module"), QString::number(module_)});
    }
}

std::vector<float> recordSource(const QString& source, double seconds, int rate) {
    QProcess capture;
    capture.start(QStringLiteral("parec"),
                  {QStringLiteral("--device=") + source, QStringLiteral("--format=float32le"),
                   QStringLiteral("--channels=1"), QStringLiteral("--rate=%1").arg(rate),
                   QStringLiteral("--latency-msec=20")});
    capture.waitForStarted();
    QByteArray bytes;
    // Four bytes for each mono float: 0.5 s at 48000 Hz is 96000 bytes.
    const qint64 wanted = qint64(seconds * rate) * 4;
    while (bytes.size() < wanted && capture.state() == QProcess::Running) {
        capture.waitForReadyRead(200);
        bytes += capture.readAllStandardOutput();
    }
    capture.terminate();
    capture.waitForFinished(2000);
    // The last read may bring more than was wanted, and a recorder that ends early less; the
    // division also drops a sample cut in half.
    std::vector<float> samples(size_t(std::min<qint64>(bytes.size(), wanted) / 4));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 4);
    return samples;
}

double dominantFrequency(const std::vector<float>& samples, int rate, float level) {
    // Only stretches with sound count, in blocks of 5 ms: silence before, between or after the
    // tone (a late start, a gap) must not lower the estimate.
    const size_t block = size_t(rate) / 200;
    size_t crossings = 0;
    size_t sounding = 0;
    for (size_t start = 0; start + block <= samples.size(); start += block) {
        float peak = 0;
        for (size_t i = start; i < start + block; ++i) {
            peak = std::max(peak, std::fabs(samples[i]));
        }
        if (peak <= level) {
            continue;
        }
        sounding += block;
        // Only the very first sample lacks a predecessor; other blocks compare with the last
        // sample of the block before, so a crossing on the border counts.
        for (size_t i = std::max<size_t>(start, 1); i < start + block; ++i) {
            if ((samples[i - 1] < 0) != (samples[i] < 0)) {
                ++crossings;
            }
        }
    }
    if (sounding < size_t(rate) / 20) {
        return 0;
    }
    // A sine crosses zero twice a period: 880 crossings in 48000 sounding samples at 48000 Hz give
    // 440.
    return double(crossings) / 2.0 / (double(sounding) / rate);
}

} // namespace SesviraTest
