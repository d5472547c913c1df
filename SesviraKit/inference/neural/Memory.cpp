/*
 * Gives memory back to the system and keeps packed matrices alive only while a Use exists.
 * Counting users and packing happen under one mutex, so a second use waits until the first has
 * packed everything.
 */
#include "Memory.h"

#include <cstdint>

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace SesviraKit::Neural {

void releaseMappedPages(const void* data, size_t bytes) {
#if defined(__linux__)
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    // The start rounds up and the end down, sparing pages shared with neighbours: with 4096-byte
    // pages, address 5000 and 10000 bytes give 8192 to 12288, one page.
    const uintptr_t begin = (uintptr_t(data) + page - 1) / page * page,
                    end = (uintptr_t(data) + bytes) / page * page;
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
    (void)data;
    (void)bytes;
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

size_t PackedWhileUsed::bytes() const {
    const std::lock_guard lock(mutex_);
    size_t bytes = 0;
    for (const auto& matrix : matrices_)
        bytes += matrix.bytes();
    return bytes;
}

// The caller holds mutex_.
void PackedWhileUsed::unpack() {
    for (auto& matrix : matrices_)
        matrix.clear();
    packed_ = false;
}

PackedWhileUsed::Use::Use(PackedWhileUsed* set)
    : set_(set) {
    if (!set_)
        return;
    const std::lock_guard lock(set_->mutex_);
    if (!set_->packed_) {
        try {
            for (Matrix& matrix : set_->matrices_)
                matrix.pack();
            if (set_->afterPacking_)
                set_->afterPacking_();
        } catch (...) {
            // A constructor that throws gets no destructor call, so cleanup happens here, before
            // users_ is raised.
            set_->unpack();
            throw;
        }
        set_->packed_ = true;
    }
    ++set_->users_;
}

PackedWhileUsed::Use::~Use() {
    if (!set_)
        return;
    const std::lock_guard lock(set_->mutex_);
    if (--set_->users_ > 0)
        return;
    set_->unpack();
    releaseFreeMemory();
}

} // namespace SesviraKit::Neural
