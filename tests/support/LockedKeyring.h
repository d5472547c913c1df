#pragma once

#include "support/PrivateSessionBus.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace SesviraTest {

// A private bus that only the test's keyring services use: the real gnome-keyring daemon, or what
// the test registers there itself. The keyring library connects to the session bus once per
// process, so the bus is made the session bus before the first server client (each test runs in a
// process of its own); the old address comes back at the end.
class LockedKeyring {
public:
    static constexpr const char* password = "sesvira-locked";
    static constexpr const char* secretsName = "org.freedesktop.secrets";

    LockedKeyring();
    ~LockedKeyring();
    LockedKeyring(const LockedKeyring&) = delete;
    LockedKeyring& operator=(const LockedKeyring&) = delete;

    // Empty when the bus runs; else why not.
    QString failure() const;
    PrivateSessionBus& bus() { return bus_; }
    bool secretsOwned();

    // gnome-keyring's secrets part on the private bus; with `unlock` it reads the login keyring's
    // password (and creates that keyring) from its input. False when it did not start.
    bool startDaemon(bool unlock);
    bool stopDaemon();
    // A login keyring holding `key` under the entry of the server client with `service`, locked
    // as after a fresh login without unlock.
    bool lockedWithKey(const QString& service, const QString& key);

private:
    QProcessEnvironment environment() const;

    PrivateSessionBus bus_;
    QTemporaryDir home_;
    QByteArray previousBus_;
    std::unique_ptr<QDBusConnection> watcher_;
    std::unique_ptr<QProcess> daemon_;
};

} // namespace SesviraTest
