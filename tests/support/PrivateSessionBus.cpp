/*
 * Starts a dbus-daemon from a configuration written to a temporary folder, reads the address it
 * prints and opens named connections to it. The constructor does all the starting; the first step
 * that fails stores a reason and leaves the address empty, so check that before connecting.
 * Destruction closes the connections first and stops the daemon after them.
 */
#include "support/PrivateSessionBus.h"

#include <QDeadlineTimer>
#include <QFile>

PrivateSessionBus::PrivateSessionBus() {
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        failure_ = QStringLiteral("cannot write the bus configuration");
        return;
    }
    // With unix:dir the daemon picks its own socket name in the folder, so the full address is
    // known only from its output.
    file.write(
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                       "<auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                       "<allow own=\"*\"/></policy></busconfig>\n")
            .arg(dir_.path())
            .toUtf8());
    file.close();
    daemon_ = std::make_unique<QProcess>();
    daemon_->setProgram(QStringLiteral("dbus-daemon"));
    // Without forking the daemon stays the direct child of this QProcess, so the destructor's
    // terminate and kill reach it.
    daemon_->setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                           QStringLiteral("--print-address=1")});
    daemon_->start();
    if (!daemon_->waitForStarted(5000)) {
        failure_ = QStringLiteral("dbus-daemon did not start: ") + daemon_->errorString();
        return;
    }
    QDeadlineTimer deadline(5000);
    QByteArray out;
    // The line may arrive in pieces; short waits let the deadline be checked between them.
    while (!out.contains('\n') && !deadline.hasExpired()) {
        daemon_->waitForReadyRead(100);
        out += daemon_->readAllStandardOutput();
    }
    if (!out.contains('\n')) {
        failure_ = QStringLiteral("dbus-daemon printed no address");
        return;
    }
    address_ = QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed();
}

PrivateSessionBus::~PrivateSessionBus() {
    for (const QString& name : connections_) {
        QDBusConnection::disconnectFromBus(name);
    }
    if (daemon_ && daemon_->state() != QProcess::NotRunning) {
        daemon_->terminate();
        if (!daemon_->waitForFinished(2000)) {
            daemon_->kill();
            daemon_->waitForFinished(2000);
        }
    }
}

QDBusConnection PrivateSessionBus::connect(const QString& name) {
    // Qt keeps a named connection until it is disconnected by name, so the destructor needs this
    // list.
    connections_.append(name);
    return QDBusConnection::connectToBus(address_, name);
}
