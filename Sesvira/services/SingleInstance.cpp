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
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Sesvira {

namespace {

// ms; the running instance answers from its event loop, which runs a moment after it took the lock.
constexpr int answerWait = 5000;
// A peer of the socket has this long to send its one line; so many wait at most, later ones are
// turned away at once (silent peers would otherwise take every descriptor the server may open).
constexpr int peerWait = 2000;
constexpr int maxWaitingPeers = 16;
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

// Shows the window, with the local files among `urls` when there are any: the bus and the socket
// hand over alike.
void handOver(SingleInstance& instance, const QList<QUrl>& urls) {
    QStringList files;
    for (const QUrl& url : urls) {
        if (url.isLocalFile()) {
            files.append(url.toLocalFile());
        }
    }
    if (files.isEmpty()) {
        emit instance.activateRequested();
    } else {
        emit instance.openRequested(files);
    }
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
        QList<QUrl> urls;
        for (const QString& uri : uris) {
            urls.append(QUrl(uri));
        }
        handOver(instance_, urls);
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

// A folder the lock file and the socket can be made in: every start of the session decides alike.
bool writableFolder(const QString& folder) {
    return !folder.isEmpty() && QDir().mkpath(folder) &&
           ::access(QFile::encodeName(folder).constData(), W_OK) == 0;
}

// The process id the lock holder wrote into the lock file; 0 when there is none.
qint64 holderOf(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    return got > 0 ? QByteArray(text, int(got)).trimmed().toLongLong() : 0;
}

} // namespace

SingleInstance::SingleInstance(QDBusConnection bus, QString runtimeFolder, QString stateFolder,
                               QObject* parent)
    : QObject(parent)
    , bus_(std::move(bus))
    , folders_{std::move(runtimeFolder),
               stateFolder.isEmpty() ? SesviraKit::stateFolder() : std::move(stateFolder)} {}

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
    SV_LOG_ERROR() << QStringLiteral("Laufendes Sesvira antwortet nicht: %1").arg(answer.errorMessage());
    const auto pid = bus_.interface()->servicePid(QLatin1String(busName));
    notAnswering(pid.isValid() ? qint64(pid.value()) : 0);
    return false;
}

void SingleInstance::notAnswering(qint64 pid) {
    failure_ = pid > 0
                   ? QStringLiteral("Sesvira läuft schon, antwortet aber nicht (Prozess %1). Bitte dieses "
                                    "Sesvira beenden (etwa mit „kill %1“) und neu starten.")
                         .arg(pid)
                   : QStringLiteral("Sesvira läuft schon, antwortet aber nicht. Bitte das laufende Sesvira "
                                    "beenden und neu starten.");
}

// The lock lies in the runtime folder, or in the state folder where the runtime folder cannot be
// written (read-only, or missing and not to be made). Without either, the bus name alone keeps
// the session to one Sesvira.
bool SingleInstance::takeLock() {
    for (const QString& folder : folders_) {
        if (!writableFolder(folder)) {
            continue;
        }
        const QByteArray path = QFile::encodeName(lockPath(folder));
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            SV_LOG_ERROR()
                << QStringLiteral("Sperrdatei %1 nicht angelegt").arg(QString::fromLocal8Bit(path));
            continue;
        }
        lockFolder_ = folder;
        // The lock ends with the process, so a crash leaves nothing stale behind.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            holder_ = holderOf(fd);
            ::close(fd);
            return false;
        }
        // Who holds it, for the message of a later start when this one stops answering.
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) != pid.size()) {
            SV_LOG_ERROR()
                << QStringLiteral("Sperrdatei %1 nicht beschrieben").arg(QString::fromLocal8Bit(path));
        }
        lockFd_ = fd;
        return true;
    }
    SV_LOG_ERROR()
        << QStringLiteral("Keine Sperrdatei: kein Ordner beschreibbar (%1)").arg(folders_.join(", "));
    return true;
}

bool SingleInstance::askOverSocket() {
    // A Sesvira that has just taken the lock may not listen yet, and one whose socket is busy with
    // other peers turns a peer away: it is asked again until the deadline.
    QDeadlineTimer deadline(answerWait);
    const auto remaining = [&] { return int(std::clamp<qint64>(deadline.remainingTime(), 1, answerWait)); };
    QString error;
    do {
        QLocalSocket socket;
        socket.connectToServer(socketPath(lockFolder_));
        if (socket.waitForConnected(std::min(remaining(), 1000))) {
            socket.write(files_.isEmpty()
                             ? activateLine
                             : openWord + ' ' + fileAddresses(files_).join(QLatin1Char(' ')).toLatin1() +
                                   '\n');
            if (socket.waitForBytesWritten(remaining())) {
                while (!socket.canReadLine() && !deadline.hasExpired() &&
                       socket.waitForReadyRead(remaining())) {
                }
                if (socket.readLine() == answerLine) {
                    return true;
                }
            }
        }
        error = socket.errorString();
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    SV_LOG_ERROR() << QStringLiteral("Laufendes Sesvira antwortet nicht: %1").arg(error);
    notAnswering(holder_);
    return false;
}

void SingleInstance::serveSocket() {
    if (lockFd_ < 0) {
        return;
    }
    // The lock holder alone may clear a socket a crashed run left behind.
    const QString path = socketPath(lockFolder_);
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
            if (waitingPeers_ >= maxWaitingPeers) {
                peer->abort();
                peer->deleteLater();
                continue;
            }
            ++waitingPeers_;
            connect(peer, &QObject::destroyed, this, [this] { --waitingPeers_; });
            QTimer::singleShot(peerWait, peer, [peer] {
                peer->abort();
                peer->deleteLater();
            });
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
                    QList<QUrl> urls;
                    for (const QByteArray& uri : line.mid(openWord.size() + 1).trimmed().split(' ')) {
                        urls.append(QUrl::fromEncoded(uri));
                    }
                    handOver(*this, urls);
                    peer->write(answerLine);
                }
                peer->disconnectFromServer();
            });
        }
    });
}

} // namespace Sesvira

#include "SingleInstance.moc"
