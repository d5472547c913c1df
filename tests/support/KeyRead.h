#pragma once

#include "SesviraKit/remote/RemoteAI.h"
#include "support/WaitUntil.h"

namespace SesviraTest {

// Turns the event loop until the client's read of the stored key has answered (creation does not
// wait for the keyring). False when it did not answer within `timeoutMs`.
inline bool waitForKeyRead(const SesviraKit::RemoteAI& remote, int timeoutMs = 20000) {
    return waitUntil([&] { return !remote.isReadingKey(); }, timeoutMs);
}

} // namespace SesviraTest
