#include "Sesvira/services/SingleInstance.h"

#include "Sesvira/services/CommandLine.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/library/RecordingLibrary.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace Sesvira {

using SesviraKit::RecordingLibrary;

namespace {

// ms; the running instance answers from its event loop, which runs a moment after it took the lock,
// and never copies there. The wait starts again whenever a long request moves.
constexpr int answerWait = 5000;
// A peer of the socket has this long between two pieces of its request; so many wait at most, later
// ones are turned away at once (silent peers would otherwise take every descriptor the server may
// open). A peer that keeps trickling is let go after the longer wait.
constexpr int peerWait = 2000;
constexpr int peerWaitWhole = 60000;
constexpr int maxWaitingPeers = 16;
const QByteArray activateLine = "activate\n";
// "open", then each file's address (percent-encoded) on a line of its own, then an empty line. The
// answer: "refused <index> <reason>" for each file refused, then "ok"; or "error <text>".
const QByteArray openLine = "open\n";
const QByteArray answerLine = "ok\n";
const QByteArray refusedWord = "refused ";
const QByteArray errorWord = "error ";
// A path's address has at most 4,096 bytes, each percent-encoded in three.
constexpr qint64 lineLimit = 16 << 10;
constexpr qint64 requestLimit = qint64(64) << 20;
constexpr qsizetype maxRequestFiles = 100000;
// What a later start sends in one request (one bus call, one socket connection).
constexpr qsizetype filesPerRequest = 5000;
constexpr qint64 bytesPerRequest = 8 << 20;
// The hand-over's own interface beside org.freedesktop.Application: Open answers per file.
constexpr const char* handOverInterface = "com.kestrova.sesvira.HandOver";

QStringList fileAddresses(const QStringList& files) {
    QStringList uris;
    for (const QString& file : files) {
        uris.append(QString::fromLatin1(QUrl::fromLocalFile(file).toEncoded()));
    }
    return uris;
}

// The files split into requests of a bounded size, each with the index of its first file.
QList<std::pair<qsizetype, QStringList>> requests(const QStringList& files) {
    QList<std::pair<qsizetype, QStringList>> parts;
    qint64 bytes = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const qint64 size = files[i].toUtf8().size() * 3 + 8;
        if (parts.isEmpty() || parts.last().second.size() >= filesPerRequest ||
            bytes + size > bytesPerRequest) {
            parts.append(std::pair<qsizetype, QStringList>(i, {}));
            bytes = 0;
        }
        parts.last().second.append(files[i]);
        bytes += size;
    }
    return parts;
}

// Shows the window, with the local files among `urls` when there are any: the bus and the socket
// hand over alike. The reason each address is refused, "" for the files taken.
QStringList handOver(SingleInstance& instance, const QList<QUrl>& urls) {
    QStringList reasons(urls.size(), QStringLiteral("keine Datei auf diesem Computer"));
    QStringList files;
    QList<qsizetype> at;
    for (qsizetype i = 0; i < urls.size(); ++i) {
        if (const QString file = localFileOf(urls[i]); !file.isEmpty()) {
            files.append(file);
            at.append(i);
        }
    }
    if (files.isEmpty()) {
        emit instance.activateRequested();
        return reasons;
    }
    const QStringList taken = instance.takeFiles(files);
    for (qsizetype i = 0; i < at.size(); ++i) {
        reasons[at[i]] = taken[i];
    }
    return reasons;
}

QList<QUrl> urlsOf(const QStringList& uris) {
    QList<QUrl> urls;
    for (const QString& uri : uris) {
        urls.append(QUrl(uri));
    }
    return urls;
}

// What a later start of this program calls: Open answers with the reason each file is refused, one
// per address ("" for the ones taken).
class HandOverAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.kestrova.sesvira.HandOver")

public:
    HandOverAdaptor(QObject* parent, SingleInstance& instance)
        : QDBusAbstractAdaptor(parent)
        , instance_(instance) {}

public slots:
    QStringList Open(const QStringList& uris) { return handOver(instance_, urlsOf(uris)); }

private:
    SingleInstance& instance_;
};

// What launchers and a later start call on the bus (the interface of D-Bus-activatable desktop
// programs). Every call shows the window; "Open" also hands over the files of its local addresses.
class ApplicationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit ApplicationService(SingleInstance& instance)
        : QObject(&instance)
        , instance_(instance) {
        new HandOverAdaptor(this, instance);
    }

public slots:
    void Activate(const QVariantMap&) { emit instance_.activateRequested(); }
    void Open(const QStringList& uris, const QVariantMap&) { handOver(instance_, urlsOf(uris)); }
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

// A call to the running instance's object.
QDBusMessage runningCall(const QString& interface, const QString& method) {
    return QDBusMessage::createMethodCall(QLatin1String(SingleInstance::busName),
                                          QLatin1String(SingleInstance::objectPath), interface, method);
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
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAdaptors);
        const auto reply = bus_.interface()->registerService(QLatin1String(busName),
                                                             QDBusConnectionInterface::DontQueueService,
                                                             QDBusConnectionInterface::DontAllowReplacement);
        if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
            ownsName_ = true;
        } else {
            bus_.unregisterObject(QLatin1String(objectPath));
            if (reply.isValid()) {
                return askOverBus() ? handedOver() : Claim::failed;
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
        return askOverSocket() ? handedOver() : Claim::failed;
    }
    serveSocket();
    return Claim::first;
}

QStringList SingleInstance::takeFiles(const QStringList& files) {
    QStringList reasons;
    for (const QString& file : files) {
        reasons.append(RecordingLibrary::refusal(file));
    }
    // After the answer: the window and the copies never hold up a later start.
    QMetaObject::invokeMethod(
        this, [this, files] { emit openRequested(files); }, Qt::QueuedConnection);
    return reasons;
}

void SingleInstance::heard(qsizetype offset, const QStringList& reasons) {
    for (qsizetype i = 0; i < reasons.size() && offset + i < files_.size(); ++i) {
        if (!reasons[i].isEmpty()) {
            ++refused_;
            refusals_.append(QStringLiteral("„%1“ nicht hinzugefügt: %2")
                                 .arg(QFileInfo(files_[offset + i]).fileName(), reasons[i]));
        }
    }
}

SingleInstance::Claim SingleInstance::handedOver() const {
    return !files_.isEmpty() && refused_ == files_.size() ? Claim::noneAdded : Claim::handedOver;
}

bool SingleInstance::askOverBus() {
    if (files_.isEmpty()) {
        QDBusMessage call =
            runningCall(QStringLiteral("org.freedesktop.Application"), QStringLiteral("Activate"));
        call << QVariantMap();
        const QDBusMessage answer = bus_.call(call, QDBus::Block, answerWait);
        if (answer.type() == QDBusMessage::ReplyMessage) {
            return true;
        }
        SV_LOG_ERROR() << QStringLiteral("Laufendes Sesvira antwortet nicht: %1").arg(answer.errorMessage());
    } else {
        for (const auto& [offset, files] : requests(files_)) {
            QDBusMessage call = runningCall(QLatin1String(handOverInterface), QStringLiteral("Open"));
            call << fileAddresses(files);
            QDBusMessage answer = bus_.call(call, QDBus::Block, answerWait);
            if (answer.type() == QDBusMessage::ErrorMessage &&
                (answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
                 answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface"))) {
                // An older Sesvira, running since before an update: it takes the files unanswered.
                QDBusMessage plain =
                    runningCall(QStringLiteral("org.freedesktop.Application"), QStringLiteral("Open"));
                plain << fileAddresses(files) << QVariantMap();
                answer = bus_.call(plain, QDBus::Block, answerWait);
            }
            if (answer.type() != QDBusMessage::ReplyMessage) {
                SV_LOG_ERROR()
                    << QStringLiteral("Laufendes Sesvira antwortet nicht: %1").arg(answer.errorMessage());
                const auto pid = bus_.interface()->servicePid(QLatin1String(busName));
                notAnswering(pid.isValid() ? qint64(pid.value()) : 0);
                return false;
            }
            if (!answer.arguments().isEmpty()) {
                heard(offset, answer.arguments().constFirst().toStringList());
            }
        }
        return true;
    }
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
    QList<std::pair<qsizetype, QStringList>> parts = requests(files_);
    if (parts.isEmpty()) {
        parts.append(std::pair<qsizetype, QStringList>(0, {}));
    }
    for (const auto& [offset, files] : parts) {
        QByteArray request = files.isEmpty() ? activateLine : openLine;
        for (const QString& address : fileAddresses(files)) {
            request += address.toLatin1() + '\n';
        }
        if (!files.isEmpty()) {
            request += '\n';
        }
        // A Sesvira that has just taken the lock may not listen yet, and one whose socket is busy with
        // other peers turns a peer away: it is asked again until the deadline, which moves on while
        // the request or its answer moves.
        QDeadlineTimer deadline(answerWait);
        const auto remaining = [&] {
            return int(std::clamp<qint64>(deadline.remainingTime(), 1, answerWait));
        };
        QString error;
        bool answered = false;
        do {
            QLocalSocket socket;
            socket.connectToServer(socketPath(lockFolder_));
            if (socket.waitForConnected(std::min(remaining(), 1000))) {
                socket.write(request);
                while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(remaining())) {
                    deadline.setRemainingTime(answerWait);
                }
                QStringList reasons(files.size());
                while (socket.bytesToWrite() == 0 && !deadline.hasExpired()) {
                    if (!socket.canReadLine()) {
                        if (!socket.waitForReadyRead(remaining())) {
                            break;
                        }
                        deadline.setRemainingTime(answerWait);
                        continue;
                    }
                    const QByteArray line = socket.readLine(lineLimit);
                    if (line == answerLine) {
                        heard(offset, reasons);
                        answered = true;
                        break;
                    }
                    if (line.startsWith(errorWord)) {
                        // It answers, but will not take this: its reason, and nothing to kill.
                        failure_ = QStringLiteral("Sesvira hat die Dateien nicht angenommen: %1")
                                       .arg(QString::fromUtf8(line.mid(errorWord.size()).trimmed()));
                        SV_LOG_ERROR() << failure_;
                        return false;
                    }
                    if (line.startsWith(refusedWord)) {
                        const QByteArray rest = line.mid(refusedWord.size()).trimmed();
                        const qsizetype blank = rest.indexOf(' ');
                        const qsizetype index = rest.left(blank).toLongLong();
                        if (blank > 0 && index >= 0 && index < reasons.size()) {
                            reasons[index] = QString::fromUtf8(rest.mid(blank + 1));
                        }
                    }
                }
            }
            if (answered) {
                break;
            }
            error = socket.errorString();
            QThread::msleep(100);
        } while (!deadline.hasExpired());
        if (!answered) {
            SV_LOG_ERROR() << QStringLiteral("Laufendes Sesvira antwortet nicht: %1").arg(error);
            notAnswering(holder_);
            return false;
        }
    }
    return true;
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
            servePeer(peer);
        }
    });
}

// Reads the peer's request line by line as it comes, within bounds; whatever it asks, it gets an
// answer, a request too big for them a German one.
void SingleInstance::servePeer(QLocalSocket* peer) {
    ++waitingPeers_;
    connect(peer, &QObject::destroyed, this, [this] { --waitingPeers_; });
    const auto letGo = [peer] {
        peer->abort();
        peer->deleteLater();
    };
    auto* idle = new QTimer(peer);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, peer, letGo);
    idle->start(peerWait);
    QTimer::singleShot(peerWaitWhole, peer, letGo);
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    struct Request {
        bool open = false;
        bool done = false;
        qint64 bytes = 0;
        QList<QUrl> urls;
    };
    auto request = std::make_shared<Request>();
    const auto answer = [peer, request](const QByteArray& text) {
        request->done = true;
        peer->write(text);
        // Out before the hand-over that follows takes the event loop.
        peer->flush();
        peer->disconnectFromServer();
    };
    connect(peer, &QLocalSocket::readyRead, this, [this, peer, request, idle, answer] {
        idle->start(peerWait);
        while (!request->done) {
            if (!peer->canReadLine()) {
                if (peer->bytesAvailable() > lineLimit) {
                    answer(errorWord + "Ein Dateiname ist zu lang.\n");
                }
                return;
            }
            const QByteArray line = peer->readLine(lineLimit);
            request->bytes += line.size();
            if (!request->open) {
                if (line == activateLine) {
                    emit activateRequested();
                    answer(answerLine);
                } else if (line == openLine) {
                    request->open = true;
                } else {
                    answer(errorWord + "Unbekannte Anfrage.\n");
                }
            } else if (!line.endsWith('\n')) {
                answer(errorWord + "Ein Dateiname ist zu lang.\n");
            } else if (request->bytes > requestLimit || request->urls.size() >= maxRequestFiles) {
                answer(errorWord + QStringLiteral("Zu viele Dateien auf einmal (höchstens %L1).\n")
                                       .arg(maxRequestFiles)
                                       .toUtf8());
            } else if (line != "\n") {
                request->urls.append(QUrl::fromEncoded(line.trimmed()));
            } else {
                QByteArray text;
                const QStringList reasons = handOver(*this, request->urls);
                for (qsizetype i = 0; i < reasons.size(); ++i) {
                    if (!reasons[i].isEmpty()) {
                        text += refusedWord + QByteArray::number(i) + ' ' + reasons[i].toUtf8() + '\n';
                    }
                }
                answer(text + answerLine);
            }
        }
    });
}

} // namespace Sesvira

#include "SingleInstance.moc"
