#pragma once

#include "SesviraKit/remote/RemoteAI.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace SesviraTest {

// Turns the event loop until the client's read of the stored key has answered (creation does not
// wait for the keyring). False when it did not answer within `timeoutMs`.
inline bool waitForKeyRead(const SesviraKit::RemoteAI& remote, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (remote.isReadingKey() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return !remote.isReadingKey();
}

} // namespace SesviraTest
