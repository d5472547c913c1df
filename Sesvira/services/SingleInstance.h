#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace Sesvira {

// One running Sesvira per user session. The first start owns the name "com.kestrova.sesvira" on the
// session bus (serving org.freedesktop.Application there) and a lock file with a socket beside it in the
// runtime folder (or, where that cannot be written, in the state folder), for starts that reach no bus.
// A later start asks the running one to show its window (and to add its files) and ends; the running
// one answers at once, with the files it refuses and why, and copies the others afterwards. When it
// does not answer within a few seconds, the later start says so and ends too, never running as a
// second copy.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    static constexpr const char* busName = "com.kestrova.sesvira";
    static constexpr const char* objectPath = "/com/kestrova/sesvira";

    enum class Claim {
        first,      // this process is the one Sesvira
        handedOver, // the running one was asked to show its window and took the files it did not refuse
        noneAdded,  // it refused every file; see refusals()
        failed,     // it runs but did not answer, or refused the request; see failure()
    };

    // `runtimeFolder` holds the lock file and the socket ("$XDG_RUNTIME_DIR" in the program), else
    // `stateFolder` (empty: the program's state folder).
    SingleInstance(QDBusConnection bus, QString runtimeFolder, QString stateFolder = {},
                   QObject* parent = nullptr);
    ~SingleInstance() override;

    // Waits for the answer of a running instance (it answers from its event loop), which is handed
    // `files` (absolute paths) when there are any.
    Claim claim(const QStringList& files = {});
    // Why the hand-over failed and what to do, in German.
    QString failure() const { return failure_; }
    // The files the running one refused, one German line each ("„a.txt“ nicht hinzugefügt: keine
    // Audiodatei"); the copies of the others may still fail later, which its window shows.
    QStringList refusals() const { return refusals_; }
    // The folder of the lock file and the socket (empty before claim() or without one).
    QString lockFolder() const { return lockFolder_; }

    // The runtime folder of this session: "$XDG_RUNTIME_DIR", or Qt's private stand-in.
    static QString sessionRuntimeFolder();

    // The request to add `files` (absolute paths), answered at once: the reason each is refused ("" for
    // the ones to be copied). openRequested follows once the answer is out.
    QStringList takeFiles(const QStringList& files);

signals:
    // A later start (or a launcher over the bus) wants the window.
    void activateRequested();
    // A later start (or a launcher) wants the window and these files added (absolute paths).
    void openRequested(const QStringList& files);

private:
    bool takeLock();
    bool askOverSocket();
    bool askOverBus();
    void serveSocket();
    void servePeer(QLocalSocket* peer);
    void notAnswering(qint64 pid);
    void heard(qsizetype offset, const QStringList& reasons);
    Claim handedOver() const;

    QDBusConnection bus_;
    QStringList folders_;
    QString lockFolder_;
    QString failure_;
    QStringList refusals_;
    qsizetype refused_ = 0;
    QStringList files_;
    int lockFd_ = -1;
    qint64 holder_ = 0; // the process id in the lock file another start holds
    bool ownsName_ = false;
    QLocalServer* server_ = nullptr;
    int waitingPeers_ = 0;
};

} // namespace Sesvira
