/*
 * Brings quit requests and Unix signals to a single exit. requestQuit asks the model; if it cannot
 * end yet, waiting_ is set and the model's terminateReply completes the quit. Signals go through a
 * pipe into the event loop, where signalReceived adds a time limit to the wait. All paths end in
 * quitNow, which takes effect once.
 */
#include "Sesvira/shell/QuitHandler.h"

#include "Sesvira/model/AppModel.h"
#include "SesviraKit/core/Log.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace Sesvira {

namespace {

// Global because a signal handler gets no object to work on; -1 means the pipe is not made yet.
int signalPipe[2] = {-1, -1};
QPointer<QuitHandler> current;

void onSignal(int signal) {
    // A handler may call only async-signal-safe functions, and write is one. The signal number
    // fits in a byte, for example 15 for SIGTERM.
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

QuitHandler::QuitHandler(AppModel& model, QObject* parent)
    : QObject(parent)
    , quit([](int code) { QCoreApplication::exit(code); })
    , model_(model) {
    current = this;
    // A reply counts only while a quit is waiting; its value is not looked at.
    connect(&model_, &AppModel::terminateReply, this, [this](bool) {
        if (waiting_) {
            quitNow();
        }
    });
}

QuitHandler::~QuitHandler() = default;

QuitHandler* QuitHandler::instance() {
    return current;
}

void QuitHandler::requestQuit() {
    if (waiting_ || done_) {
        return;
    }
    if (model_.shouldTerminate()) {
        quitNow();
        return;
    }
    waiting_ = true;
    SV_LOG() << QStringLiteral("Beenden wartet, bis die Aufnahme gesichert ist");
}

void QuitHandler::signalReceived(int signal) {
    if (signalled_) {
        SV_LOG() << QStringLiteral("Zweites Signal %1: Sesvira endet sofort").arg(signal);
        quitNow();
        return;
    }
    signalled_ = true;
    requestQuit();
    // Also true when a menu quit was already waiting, so the first signal puts the time limit on
    // that wait too.
    if (waiting_ && !done_) {
        signalTimer_ = std::make_unique<QTimer>();
        signalTimer_->setSingleShot(true);
        connect(signalTimer_.get(), &QTimer::timeout, this, [this] {
            SV_LOG_ERROR() << QStringLiteral("Aufnahme nicht rechtzeitig gesichert: Sesvira endet trotzdem");
            quitNow();
        });
        signalTimer_->start(signalWaitMs);
    }
}

void QuitHandler::installSignalHandlers() {
    // A second call reuses the pipe. Non-blocking ends keep the handler from hanging on a full
    // pipe and let the read loop below stop when it is empty.
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        SV_LOG_ERROR() << QStringLiteral("Signale nicht eingerichtet");
        return;
    }
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // Several signals may have gathered: two bytes give two calls, and the second one quits at
        // once.
        while (::read(signalPipe[0], &byte, 1) == 1) {
            signalReceived(byte);
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

void QuitHandler::quitNow() {
    if (done_) {
        return;
    }
    // Set before quitting() is emitted, so a slot that asks to quit again changes nothing.
    done_ = true;
    waiting_ = false;
    signalTimer_.reset();
    emit quitting();
    quit(0);
}

} // namespace Sesvira
