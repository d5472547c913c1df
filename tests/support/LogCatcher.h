/*
 * Installs a Qt message handler that records each message under a mutex and then passes it on to
 * the handler that was active before. A Qt handler is a plain function, so it reaches the object
 * through a static pointer; that pointer holds a single catcher, so two must not live at the same
 * time.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the messages logged while it lives (from any thread).
class LogCatcher {
public:
    LogCatcher() {
        instance() = this;
        previous_ = qInstallMessageHandler(&LogCatcher::handler);
    }
    ~LogCatcher() {
        qInstallMessageHandler(previous_);
        instance() = nullptr;
    }

    QStringList lines() const {
        QMutexLocker lock(&mutex_);
        return lines_;
    }
    int count(const QString& start) const {
        int n = 0;
        for (const QString& line : lines()) {
            n += line.startsWith(start) ? 1 : 0;
        }
        return n;
    }

private:
    static LogCatcher*& instance() {
        static LogCatcher* catcher = nullptr;
        return catcher;
    }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (LogCatcher* self = instance()) {
            QMutexLocker lock(&self->mutex_);
            self->lines_.append(message);
        }
        // Called after the lock is released, so slow output does not hold up a thread that reads
        // lines().
        if (instance() && instance()->previous_) {
            instance()->previous_(type, context, message);
        }
    }

    mutable QMutex mutex_;
    QStringList lines_;
    QtMessageHandler previous_ = nullptr;
};
