/*
 * Supplies a null backend, so callers must test the pointer.
 */
#include "SesviraKit/transcription/ParakeetBackend.h"

namespace SesviraKit {

std::shared_ptr<ParakeetBackend> makeParakeetBackend() {
    return nullptr;
}

} // namespace SesviraKit
