#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A PulseAudio daemon of one test alone, so that tests may change default devices and play sound without
// disturbing the shared test daemon (other tests run in parallel against it).
class PrivatePulseServer {
public:
    // The lines of the daemon's start script after the protocol module.
    static QStringList standardDevices();
    // Only a null sink: the only source is its monitor.
    static QStringList monitorOnly();

    explicit PrivatePulseServer(const QStringList& script = standardDevices());
    ~PrivatePulseServer();

    bool isRunning() const { return !address_.isEmpty(); }
    QString failure() const { return failure_; }
    QString address() const { return address_; } // "unix:/…/native"

    void stop();
    bool start(); // again, at the same address
    // Runs pactl against this daemon; returns its standard output.
    QByteArray pactl(const QStringList& arguments) const;
    // Plays a WAV file into a sink of this daemon and waits until it is done.
    bool play(const QString& wav, const QString& sink) const;
    QProcessEnvironment environment() const;

    // Makes a sine tone WAV with sox.
    static bool makeTone(const QString& path, double seconds, double frequency, double volume = 0.5,
                         int rate = 48000, int channels = 1);

private:
    QTemporaryDir dir_;
    QStringList script_;
    std::unique_ptr<QProcess> daemon_;
    QString address_;
    QString failure_;
};
