#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace Sesvira {

// One running Sesvira per user session. The first start owns the name "com.kestrova.sesvira" on the
// session bus (serving org.freedesktop.Application there) and a lock file with a socket beside it in the
// runtime folder (or, where that cannot be written, in the state folder), for starts that reach no bus.
// A later start asks the running one to show its window and ends; when that one does not answer within
// a few seconds, it says so and ends too, never running as a second copy.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    static constexpr const char* busName = "com.kestrova.sesvira";
    static constexpr const char* objectPath = "/com/kestrova/sesvira";

    enum class Claim {
        first,      // this process is the one Sesvira
        handedOver, // the running one was asked to show its window
        failed,     // it runs but did not answer; see failure()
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
    // The folder of the lock file and the socket (empty before claim() or without one).
    QString lockFolder() const { return lockFolder_; }

    // The runtime folder of this session: "$XDG_RUNTIME_DIR", or Qt's private stand-in.
    static QString sessionRuntimeFolder();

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
    void notAnswering(qint64 pid);

    QDBusConnection bus_;
    QStringList folders_;
    QString lockFolder_;
    QString failure_;
    QStringList files_;
    int lockFd_ = -1;
    qint64 holder_ = 0; // the process id in the lock file another start holds
    bool ownsName_ = false;
    QLocalServer* server_ = nullptr;
    int waitingPeers_ = 0;
};

} // namespace Sesvira
