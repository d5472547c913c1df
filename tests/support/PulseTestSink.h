#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace SesviraTest {

// A null sink of one test's own on the test daemon, made the target of this process's playback
// through PULSE_SINK, so parallel tests never hear each other. Removed again on destruction.
class PulseTestSink {
public:
    explicit PulseTestSink(const QString& name);
    ~PulseTestSink();
    PulseTestSink(const PulseTestSink&) = delete;
    PulseTestSink& operator=(const PulseTestSink&) = delete;

    bool ok() const { return module_ >= 0; }
    QString name() const { return name_; }
    QString monitor() const { return name_ + QStringLiteral(".monitor"); }

private:
    QString name_;
    int module_ = -1;
};

// Records `seconds` of mono float at `rate` from a source with parec.
std::vector<float> recordSource(const QString& source, double seconds, int rate = 48000);

// Crude pitch of the sounding stretches (5 ms blocks above `level`) from their zero crossings, in Hz;
// 0 when less than 50 ms sound.
double dominantFrequency(const std::vector<float>& samples, int rate, float level = 0.05f);

} // namespace SesviraTest
