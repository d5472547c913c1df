/*
 * Runs a pulseaudio process out of a temporary directory and drives it with pactl and paplay.
 * start() writes a script that opens a socket and then sets up the devices, launches the daemon
 * and asks it for information until it answers; only then is address_ set, which is what
 * isRunning() looks at. The daemon and its clients share environment(), which leads them to the
 * same socket. The directory outlives stop(), so a later start() brings the daemon back at the
 * same address.
 */
#include "support/PrivatePulseServer.h"

#include <QDir>
#include <QFile>
#include <QThread>

// Two sinks with different sample rates and a simulated microphone: the remapped source reads the
// monitor of mic_in, so sound played into mic_in can be recorded from `microphone`. The order
// counts, since the remap needs its master and the default lines need the devices they name.
QStringList PrivatePulseServer::standardDevices() {
    return {QStringLiteral("load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
                           "sink_properties=device.description=Lautsprecher"),
            QStringLiteral("load-module module-null-sink sink_name=headset rate=44100 channels=2 "
                           "sink_properties=device.description=Headset"),
            QStringLiteral("load-module module-null-sink sink_name=mic_in rate=48000 channels=1"),
            QStringLiteral("load-module module-remap-source master=mic_in.monitor source_name=microphone "
                           "source_properties=device.description=Mikrofon"),
            QStringLiteral("set-default-sink speakers"),
            QStringLiteral("set-default-source microphone")};
}

// Recording from the default source here returns what is played to the speakers.
QStringList PrivatePulseServer::monitorOnly() {
    return {QStringLiteral("load-module module-null-sink sink_name=speakers rate=48000 channels=2"),
            QStringLiteral("set-default-sink speakers"),
            QStringLiteral("set-default-source speakers.monitor")};
}

PrivatePulseServer::PrivatePulseServer(const QStringList& script)
    : dir_(QDir::tempPath() + QStringLiteral("/sv-pulse-XXXXXX"))
    , script_(script) {
    // A failure does not throw; callers learn of it from isRunning() and failure().
    start();
}

PrivatePulseServer::~PrivatePulseServer() {
    stop();
}

QProcessEnvironment PrivatePulseServer::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir_.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.filePath(QStringLiteral("state")));
    // The shared test daemon holds the server's bus name already; a second one would give up.
    // Without a reachable bus (and no display to find one through) it runs without.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=/nonexistent/sesvira-bus"));
    env.remove(QStringLiteral("DISPLAY"));
    // Must be the same path as the socket in the script that start() writes, or the clients would
    // not reach this daemon.
    env.insert(QStringLiteral("PULSE_SERVER"),
               QStringLiteral("unix:") + dir_.filePath(QStringLiteral("native")));
    return env;
}

bool PrivatePulseServer::start() {
    // With a daemon already there nothing is launched; the result only says whether it has
    // answered.
    if (daemon_) {
        return isRunning();
    }
    QDir().mkpath(dir_.filePath(QStringLiteral("home")));
    QDir().mkpath(dir_.filePath(QStringLiteral("runtime")));
    const QString socket = dir_.filePath(QStringLiteral("native"));
    // A daemon that was killed can leave its socket file behind.
    QFile::remove(socket);
    QFile file(dir_.filePath(QStringLiteral("default.pa")));
    // Rewritten on each start. The protocol line comes before the device lines, and anonymous
    // access spares the clients an authentication cookie.
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n")
                   .arg(socket)
                   .toUtf8());
    for (const QString& line : script_) {
        file.write(line.toUtf8() + '\n');
    }
    // Closing flushes the buffered text, so the daemon reads a complete script.
    file.close();

    daemon_ = std::make_unique<QProcess>();
    daemon_->setProcessEnvironment(environment());
    daemon_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_->setStandardOutputFile(QProcess::nullDevice());
    // -n leaves out the system's default script and -F loads ours instead. An idle time of -1
    // keeps the daemon alive while no client is connected, and the log file supplies the text for
    // failure() if it does not answer.
    daemon_->start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                    QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                    QStringLiteral("--use-pid-file=no"),
                    QStringLiteral("--log-target=file:") + dir_.filePath(QStringLiteral("log")),
                    QStringLiteral("-F"), file.fileName()});
    if (!daemon_->waitForStarted(5000)) {
        failure_ = QStringLiteral("pulseaudio did not start: ") + daemon_->errorString();
        // Without this a later start() would take the early return above instead of trying again.
        daemon_.reset();
        return false;
    }
    // A running process may not have opened its socket yet. Up to 100 tries with 50 ms between
    // them make about 5 s of pauses, plus the time that pactl itself takes.
    for (int i = 0; i < 100; ++i) {
        QProcess info;
        info.setProcessEnvironment(environment());
        info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
        if (info.waitForFinished(2000) && info.exitStatus() == QProcess::NormalExit && info.exitCode() == 0) {
            address_ = QStringLiteral("unix:") + socket;
            return true;
        }
        QThread::msleep(50);
    }
    QFile log(dir_.filePath(QStringLiteral("log")));
    log.open(QIODevice::ReadOnly);
    failure_ = QStringLiteral("private pulseaudio does not answer: ") + QString::fromUtf8(log.readAll());
    stop();
    return false;
}

// Asks the daemon to end, and kills it if it has not done so after 3 s. Harmless to call twice, as
// the destructor may do after a stop() by the test.
void PrivatePulseServer::stop() {
    if (daemon_) {
        daemon_->terminate();
        if (!daemon_->waitForFinished(3000)) {
            daemon_->kill();
            daemon_->waitForFinished(2000);
        }
        daemon_.reset();
    }
    address_.clear();
}

// The exit code is not looked at, so a failed command shows only as empty or partial output.
QByteArray PrivatePulseServer::pactl(const QStringList& arguments) const {
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral("pactl"), arguments);
    process.waitForFinished(5000);
    return process.readAllStandardOutput();
}

bool PrivatePulseServer::play(const QString& wav, const QString& sink) const {
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, wav});
    // paplay ends once the sound has been played, so a file that takes longer than 30 s gives
    // false.
    return process.waitForFinished(30000) && process.exitCode() == 0;
}

// -n stands for no input file; the tone comes from the synth effect and is written with 16 bits
// per sample. Two seconds at the default 48000 Hz and one channel make 96000 samples. execute()
// returns a negative number when sox cannot start or crashes, so only a normal exit with code 0
// gives true.
bool PrivatePulseServer::makeTone(const QString& path, double seconds, double frequency, double volume,
                                  int rate, int channels) {
    return QProcess::execute(QStringLiteral("sox"),
                             {QStringLiteral("-n"), QStringLiteral("-r"), QString::number(rate),
                              QStringLiteral("-c"), QString::number(channels), QStringLiteral("-b"),
                              QStringLiteral("16"), path, QStringLiteral("synth"), QString::number(seconds),
                              QStringLiteral("sine"), QString::number(frequency), QStringLiteral("vol"),
                              QString::number(volume)}) == 0;
}
