#pragma once

#include "SesviraKit/inference/neural/PackedProducts.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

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

// Packed matrices that exist only while some work uses them: the first of several uses at once
// packs them all (an exception while packing frees what was packed), the last one's end frees
// them and gives the heap's free memory back. So a model kept loaded between uses holds none.
class PackedWhileUsed {
public:
    // afterPacking runs once all are packed (to give back what packing read).
    explicit PackedWhileUsed(std::function<void()> afterPacking = {})
        : afterPacking_(std::move(afterPacking)) {}
    PackedWhileUsed(const PackedWhileUsed&) = delete;
    PackedWhileUsed& operator=(const PackedWhileUsed&) = delete;

    // Weights: PackedWeights, EncoderWeights or anything else with bytes() that {} empties.
    template <typename Weights>
    void add(Weights* target, std::type_identity_t<std::function<Weights()>> pack) {
        matrices_.push_back({[target, pack = std::move(pack)] { *target = pack(); },
                             [target] { *target = {}; }, [target] { return target->bytes(); }});
    }
    // The targets are packed already (from what a load read) and serve the first use.
    void packedAlready() { packed_ = true; }
    size_t bytes() const;

    // Held for the span of a use.
    class Use {
    public:
        explicit Use(PackedWhileUsed* set);
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use();

    private:
        PackedWhileUsed* set_;
    };

private:
    void unpack();

    std::function<void()> afterPacking_;
    struct Matrix {
        std::function<void()> pack, clear;
        std::function<size_t()> bytes;
    };
    std::vector<Matrix> matrices_;
    mutable std::mutex mutex_;
    size_t users_ = 0;
    bool packed_ = false;
};

} // namespace SesviraKit::Neural
