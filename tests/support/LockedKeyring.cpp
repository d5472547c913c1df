/*
 * Runs gnome-keyring-daemon on a private bus with a temporary home, and makes that bus the session
 * bus of this process while the object lives. lockedWithKey() walks the whole path: it starts the
 * daemon unlocked, stores a secret with secret-tool, stops the daemon and starts it again without
 * a password. Whether the daemon is up or gone is judged by the owner of the secrets name, seen
 * through a separate watcher connection.
 */
#include "support/LockedKeyring.h"

#include "support/WaitUntil.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>

namespace SesviraTest {

LockedKeyring::LockedKeyring() {
    if (bus_.isRunning() && home_.isValid()) {
        previousBus_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().toUtf8());
        // The watcher also marks that the bus address was replaced; the destructor restores the
        // old one only if it exists.
        watcher_ = std::make_unique<QDBusConnection>(bus_.connect(QStringLiteral("watcher")));
    }
}

LockedKeyring::~LockedKeyring() {
    if (daemon_ && daemon_->state() != QProcess::NotRunning) {
        daemon_->terminate();
        if (!daemon_->waitForFinished(3000)) {
            daemon_->kill();
            daemon_->waitForFinished(3000);
        }
    }
    if (watcher_) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", previousBus_);
    }
}

QString LockedKeyring::failure() const {
    if (!bus_.isRunning()) {
        return bus_.failure();
    }
    return home_.isValid() ? QString() : QStringLiteral("no temporary home");
}

bool LockedKeyring::secretsOwned() {
    return watcher_ && watcher_->interface()->isServiceRegistered(QLatin1String(secretsName)).value();
}

// Shared by the daemon and secret-tool, so both use the same bus and files, and the user's own
// keyring stays out of it.
QProcessEnvironment LockedKeyring::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address());
    env.insert(QStringLiteral("HOME"), home_.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.filePath(QStringLiteral("run")));
    return env;
}

bool LockedKeyring::startDaemon(bool unlock) {
    QDir(home_.path()).mkpath(QStringLiteral("run"));
    // A runtime directory has to be accessible to its owner alone.
    QFile::setPermissions(home_.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    daemon_ = std::make_unique<QProcess>();
    daemon_->setProcessEnvironment(environment());
    daemon_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
    if (unlock) {
        arguments << QStringLiteral("--unlock");
    }
    daemon_->start(QStringLiteral("gnome-keyring-daemon"), arguments);
    if (!daemon_->waitForStarted(5000)) {
        return false;
    }
    if (unlock) {
        daemon_->write(password);
    }
    // The end of input tells the daemon that the password is complete; without `unlock` it finds
    // an empty input.
    daemon_->closeWriteChannel();
    // A started process does not own its bus name yet, so clients have to wait for that.
    return waitUntil([&] { return secretsOwned(); }, 10000);
}

bool LockedKeyring::stopDaemon() {
    daemon_->terminate();
    // Waiting for the name to disappear keeps a following startDaemon() from mistaking the old
    // owner for the new one.
    return daemon_->waitForFinished(5000) && waitUntil([&] { return !secretsOwned(); }, 5000);
}

bool LockedKeyring::lockedWithKey(const QString& service, const QString& key) {
    if (!startDaemon(true)) {
        return false;
    }
    QProcess store;
    store.setProcessEnvironment(environment());
    // secret-tool reads the secret from its input. The arguments after the label are attribute
    // pairs such as server=`service`, and a lookup has to use matching ones to find the entry.
    store.start(QStringLiteral("secret-tool"),
                {QStringLiteral("store"), QStringLiteral("--label=Sesvira"), QStringLiteral("user"),
                 QStringLiteral("api-key"), QStringLiteral("server"), service, QStringLiteral("type"),
                 QStringLiteral("plaintext")});
    if (!store.waitForStarted(5000)) {
        return false;
    }
    store.write(key.toUtf8());
    store.closeWriteChannel();
    if (!store.waitForFinished(10000) || store.exitCode() != 0) {
        return false;
    }
    // The keyring file stays in the temporary home, so the second daemon finds it but has no
    // password to open it.
    return stopDaemon() && startDaemon(false);
}

} // namespace SesviraTest
