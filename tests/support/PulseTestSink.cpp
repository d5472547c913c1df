#include "support/PulseTestSink.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace SesviraTest {

PulseTestSink::PulseTestSink(const QString& name)
    : name_(name + QStringLiteral("_%1").arg(QCoreApplication::applicationPid()))
{
    QProcess load;
    load.start(QStringLiteral("pactl"), {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                         QStringLiteral("sink_name=") + name_});
    if (load.waitForFinished(5000) && load.exitCode() == 0) {
        module_ = load.readAllStandardOutput().trimmed().toInt();
        setenv("PULSE_SINK", name_.toLocal8Bit().constData(), 1);
    }
}

PulseTestSink::~PulseTestSink()
{
    if (module_ >= 0) {
        unsetenv("PULSE_SINK");
        QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::number(module_)});
    }
}

std::vector<float> recordSource(const QString& source, double seconds, int rate)
{
    QProcess capture;
    capture.start(QStringLiteral("parec"), {QStringLiteral("--device=") + source, QStringLiteral("--format=float32le"),
                                            QStringLiteral("--channels=1"), QStringLiteral("--rate=%1").arg(rate),
                                            QStringLiteral("--latency-msec=20")});
    capture.waitForStarted();
    QByteArray bytes;
    const qint64 wanted = qint64(seconds * rate) * 4;
    while (bytes.size() < wanted && capture.state() == QProcess::Running) {
        capture.waitForReadyRead(200);
        bytes += capture.readAllStandardOutput();
    }
    capture.terminate();
    capture.waitForFinished(2000);
    std::vector<float> samples(size_t(std::min<qint64>(bytes.size(), wanted) / 4));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 4);
    return samples;
}

double dominantFrequency(const std::vector<float>& samples, int rate, float level)
{
    size_t crossings = 0;
    size_t loud = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > level || std::fabs(samples[i - 1]) > level) {
            ++loud;
        }
        if ((samples[i - 1] < 0) != (samples[i] < 0)) {
            ++crossings;
        }
    }
    if (loud < size_t(rate) / 20) {
        return 0;
    }
    return double(crossings) / 2.0 / (double(samples.size()) / rate);
}

} // namespace SesviraTest
