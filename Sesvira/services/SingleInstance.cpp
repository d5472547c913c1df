#include "Sesvira/services/SingleInstance.h"

#include "SesviraKit/core/Log.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Sesvira {

namespace {

constexpr int answerWait = 25000; // ms; the running instance answers from its event loop
const QByteArray activateLine = "activate\n";
// "open", then each file's address (percent-encoded, so without blanks), separated by blanks.
const QByteArray openWord = "open";
const QByteArray answerLine = "ok\n";
constexpr qint64 requestLimit = 1 << 20; // bytes of one request line

QStringList fileAddresses(const QStringList& files) {
    QStringList uris;
    for (const QString& file : files) {
        uris.append(QString::fromLatin1(QUrl::fromLocalFile(file).toEncoded()));
    }
    return uris;
}

// What launchers and a later start call on the bus (the interface of D-Bus-activatable desktop
// programs). Every call shows the window; "Open" also hands over the files of its local addresses.
class ApplicationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit ApplicationService(SingleInstance& instance)
        : QObject(&instance)
        , instance_(instance) {}

public slots:
    void Activate(const QVariantMap&) { emit instance_.activateRequested(); }
    void Open(const QStringList& uris, const QVariantMap&) {
        QStringList files;
        for (const QString& uri : uris) {
            const QUrl url(uri);
            if (url.isLocalFile()) {
                files.append(url.toLocalFile());
            }
        }
        if (files.isEmpty()) {
            emit instance_.activateRequested();
        } else {
            emit instance_.openRequested(files);
        }
    }
    void ActivateAction(const QString&, const QVariantList&, const QVariantMap&) {
        emit instance_.activateRequested();
    }

private:
    SingleInstance& instance_;
};

QString lockPath(const QString& folder) {
    return folder + QStringLiteral("/com.kestrova.sesvira.lock");
}
QString socketPath(const QString& folder) {
    return folder + QStringLiteral("/com.kestrova.sesvira.socket");
}

} // namespace

SingleInstance::SingleInstance(QDBusConnection bus, QString runtimeFolder, QObject* parent)
    : QObject(parent)
    , bus_(std::move(bus))
    , folder_(std::move(runtimeFolder)) {}

SingleInstance::~SingleInstance() {
    if (ownsName_) {
        bus_.unregisterObject(QLatin1String(objectPath));
        bus_.interface()->unregisterService(QLatin1String(busName));
    }
    if (server_) {
        server_->close();
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

QString SingleInstance::sessionRuntimeFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::Claim SingleInstance::claim(const QStringList& files) {
    files_ = files;
    if (bus_.isConnected()) {
        // The object stands before the name is taken, so a start that finds the name can always call it.
        bus_.registerObject(QLatin1String(objectPath), new ApplicationService(*this),
                            QDBusConnection::ExportAllSlots);
        const auto reply = bus_.interface()->registerService(QLatin1String(busName),
                                                             QDBusConnectionInterface::DontQueueService,
                                                             QDBusConnectionInterface::DontAllowReplacement);
        if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
            ownsName_ = true;
        } else {
            bus_.unregisterObject(QLatin1String(objectPath));
            if (reply.isValid()) {
                return askOverBus() ? Claim::handedOver : Claim::failed;
            }
            // The bus refused for another reason: the lock file still keeps the session to one.
            SV_LOG_ERROR() << QStringLiteral("Name %1 auf dem Sitzungsbus nicht belegt: %2")
                                  .arg(QLatin1String(busName), reply.error().message());
        }
    }
    if (!takeLock()) {
        // Another Sesvira holds the lock: one that reached no bus, or one just starting.
        if (ownsName_) {
            bus_.unregisterObject(QLatin1String(objectPath));
            bus_.interface()->unregisterService(QLatin1String(busName));
            ownsName_ = false;
        }
        return askOverSocket() ? Claim::handedOver : Claim::failed;
    }
    serveSocket();
    return Claim::first;
}

bool SingleInstance::askOverBus() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(busName), QLatin1String(objectPath), QStringLiteral("org.freedesktop.Application"),
        files_.isEmpty() ? QStringLiteral("Activate") : QStringLiteral("Open"));
    if (!files_.isEmpty()) {
        call << fileAddresses(files_);
    }
    call << QVariantMap();
    const QDBusMessage answer = bus_.call(call, QDBus::Block, answerWait);
    if (answer.type() == QDBusMessage::ReplyMessage) {
        return true;
    }
    failure_ = QStringLiteral("Sesvira läuft schon, antwortet aber nicht (%1).").arg(answer.errorMessage());
    return false;
}

// Without a folder there is no lock, and the bus name alone keeps the session to one Sesvira.
bool SingleInstance::takeLock() {
    if (folder_.isEmpty() || !QDir().mkpath(folder_)) {
        return true;
    }
    const QByteArray path = QFile::encodeName(lockPath(folder_));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SV_LOG_ERROR() << QStringLiteral("Sperrdatei %1 nicht angelegt").arg(QString::fromLocal8Bit(path));
        return true;
    }
    // The lock ends with the process, so a crash leaves nothing stale behind.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    return true;
}

bool SingleInstance::askOverSocket() {
    QLocalSocket socket;
    // A Sesvira that has just taken the lock may not listen yet.
    QDeadlineTimer deadline(answerWait);
    const auto connectOnce = [&] {
        socket.connectToServer(socketPath(folder_));
        return socket.waitForConnected(1000);
    };
    bool connected = connectOnce();
    while (!connected && !deadline.hasExpired()) {
        QThread::msleep(100);
        connected = connectOnce();
    }
    if (connected) {
        socket.write(files_.isEmpty()
                         ? activateLine
                         : openWord + ' ' + fileAddresses(files_).join(QLatin1Char(' ')).toLatin1() + '\n');
        if (socket.waitForBytesWritten(answerWait)) {
            while (!socket.canReadLine() && socket.waitForReadyRead(answerWait)) {
            }
            if (socket.readLine() == answerLine) {
                return true;
            }
        }
    }
    failure_ = QStringLiteral("Sesvira läuft schon, antwortet aber nicht (%1).").arg(socket.errorString());
    return false;
}

void SingleInstance::serveSocket() {
    if (lockFd_ < 0) {
        return;
    }
    // The lock holder alone may clear a socket a crashed run left behind.
    const QString path = socketPath(folder_);
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        SV_LOG_ERROR()
            << QStringLiteral("Sitzungs-Socket %1 nicht geöffnet: %2").arg(path, server_->errorString());
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->canReadLine()) {
                    if (peer->bytesAvailable() > requestLimit) {
                        peer->disconnectFromServer();
                    }
                    return;
                }
                const QByteArray line = peer->readLine(requestLimit);
                if (line == activateLine) {
                    emit activateRequested();
                    peer->write(answerLine);
                } else if (line.startsWith(openWord + ' ') && line.endsWith('\n')) {
                    QStringList files;
                    for (const QByteArray& uri : line.mid(openWord.size() + 1).trimmed().split(' ')) {
                        const QUrl url = QUrl::fromEncoded(uri);
                        if (url.isLocalFile()) {
                            files.append(url.toLocalFile());
                        }
                    }
                    if (files.isEmpty()) {
                        emit activateRequested();
                    } else {
                        emit openRequested(files);
                    }
                    peer->write(answerLine);
                }
                peer->disconnectFromServer();
            });
        }
    });
}

} // namespace Sesvira

#include "SingleInstance.moc"
