#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace Sesvira {

class AppModel;

// The one way the program ends: the menus' "Beenden", SIGTERM/SIGINT/SIGHUP and the session
// manager all come here. The model decides: quit now, or wait until the running recording is saved.
// After a signal the wait lasts at most 60 s and a second signal ends the program at once; a quit
// from the menus waits however long the finish step takes, and a second one changes nothing.
class QuitHandler : public QObject {
    Q_OBJECT

public:
    static constexpr int signalWaitMs = 60 * 1000;

    explicit QuitHandler(AppModel& model, QObject* parent = nullptr);
    ~QuitHandler() override;

    // The handler of this process (the latest made), for the menu commands.
    static QuitHandler* instance();

    void requestQuit();
    // SIGTERM, SIGINT and SIGHUP become quit requests on the main thread (self-pipe).
    void installSignalHandlers();
    // Also reached for a signal received through installSignalHandlers.
    void signalReceived(int signal);

    // Ends the event loop with that exit code; tests replace it.
    std::function<void(int)> quit;

signals:
    void quitting();

private:
    void quitNow();

    AppModel& model_;
    bool waiting_ = false;
    bool signalled_ = false;
    bool done_ = false;
    std::unique_ptr<QTimer> signalTimer_;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace Sesvira
