#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A D-Bus daemon of one test alone, without service activation: a name nobody owns fails at once.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool isRunning() const { return !address_.isEmpty(); }
    QString failure() const { return failure_; }
    QString address() const { return address_; }

    // A new connection to this bus under a name of its own (closed with the bus).
    QDBusConnection connect(const QString& name);

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> daemon_;
    QString address_;
    QString failure_;
    QStringList connections_;
};
