#pragma once

#include <cstddef>

// What the runtimes give back to the system once they no longer need it.
namespace SesviraKit::Neural {

// The whole pages inside [data, data + bytes) of a read-only file mapping leave the process;
// should anything touch them again, they are read from the file unchanged.
void releaseMappedPages(const void* data, size_t bytes);

// The heap's free memory back to the system. The buffers a long job frees stay with the arenas of
// the threads that used them (the pool's workers keep one each) until the program ends otherwise.
void releaseFreeMemory();

// Held for the span of a long job (a file's transcription or separation, a reply): when it ends,
// by an exception too, the heap's free memory goes back.
class FreeMemoryAtEnd {
public:
    FreeMemoryAtEnd() = default;
    FreeMemoryAtEnd(const FreeMemoryAtEnd&) = delete;
    FreeMemoryAtEnd& operator=(const FreeMemoryAtEnd&) = delete;
    ~FreeMemoryAtEnd() { releaseFreeMemory(); }
};

} // namespace SesviraKit::Neural
