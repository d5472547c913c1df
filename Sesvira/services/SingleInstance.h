#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace Sesvira {

// One running Sesvira per user session. The first start owns the name "com.kestrova.sesvira" on the
// session bus (serving org.freedesktop.Application there) and a lock file with a socket beside it in the
// runtime folder, for starts that reach no bus. A later start asks the running one to show its window
// and ends.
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

    // `runtimeFolder` holds the lock file and the socket ("$XDG_RUNTIME_DIR" in the program).
    SingleInstance(QDBusConnection bus, QString runtimeFolder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Waits for the answer of a running instance (it answers from its event loop), which is handed
    // `files` (absolute paths) when there are any.
    Claim claim(const QStringList& files = {});
    // Why the hand-over failed, in German.
    QString failure() const { return failure_; }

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

    QDBusConnection bus_;
    QString folder_;
    QString failure_;
    QStringList files_;
    int lockFd_ = -1;
    bool ownsName_ = false;
    QLocalServer* server_ = nullptr;
};

} // namespace Sesvira
