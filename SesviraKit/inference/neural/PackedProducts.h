#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Products of many rows against weights packed once, at load, for the product kernel.
namespace SesviraKit::Neural {

// A vector of this allocator leaves the elements of its count constructor and resize() as they
// come from the heap: for large buffers written whole right after, by the pool's workers, who so
// take the page faults of the first touch on every core instead of one thread zeroing them all.
template <typename T> struct UninitialisedAllocator : std::allocator<T> {
    using std::allocator<T>::allocator;
    template <typename U> void construct(U* p) { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <typename T> using UninitialisedVector = std::vector<T, UninitialisedAllocator<T>>;

// The weights of a product of many rows (an encoder's frames) packed once, at load, in the order
// the product's kernel streams them: panels of 32 weight rows, k-major inside a panel. Halves stay
// halves (widened in registers), so the packed copy takes no more memory than the file's matrix.
// matmulPacked gives the sums matmulTransposed forms on the widened weights, bit for bit on the
// AVX-512 path, and forms each element the same way however the rows and columns are cut.
class PackedWeights {
public:
    PackedWeights() = default;
    static PackedWeights fromHalves(const uint16_t* w, size_t n, size_t k);
    // ldw: the distance of w's rows when they are part of a wider matrix (one head's keys).
    static PackedWeights fromFloats(const float* w, size_t n, size_t k, size_t ldw = 0);
    // Columns per panel: where a product of some of the columns may start.
    static constexpr size_t panelWidth = 32;
    size_t rows() const { return rows_; }
    size_t depth() const { return depth_; }
    bool empty() const { return rows_ == 0; }
    size_t bytes() const { return halves_.size() * sizeof(uint16_t) + floats_.size() * sizeof(float); }
    const uint16_t* halves() const { return halves_.empty() ? nullptr : halves_.data(); }
    const float* floats() const { return floats_.empty() ? nullptr : floats_.data(); }

private:
    PackedWeights(size_t rows, size_t depth, UninitialisedVector<uint16_t> halves,
                  UninitialisedVector<float> floats)
        : halves_(std::move(halves))
        , floats_(std::move(floats))
        , rows_(rows)
        , depth_(depth) {}
    UninitialisedVector<uint16_t> halves_;
    UninitialisedVector<float> floats_;
    size_t rows_ = 0, depth_ = 0;
};
// c[m × n] = a[m × k] · wᵀ (+ bias[n]) with w packed [n × k]; accumulate adds into c. With
// columns given, only columns [firstColumn, firstColumn + columns) of the product (firstColumn a
// multiple of panelWidth, the bias then theirs), each as in the whole product.
void matmulPacked(const float* a, const PackedWeights& w, float* c, size_t m, const float* bias = nullptr,
                  size_t lda = 0, size_t ldc = 0, bool accumulate = false, size_t firstColumn = 0,
                  size_t columns = 0);
// Several products of the same rows a[m × k] (an encoder layer's queries, keys and values), each
// c[m × n] = a · wᵀ (+ bias) as matmulPacked gives it, as one job of the pool. Each value is then
// multiplied by scale (the queries' 1/√d) as a pass over c afterwards would, each tile while it is
// still in the core's cache.
struct PackedProduct {
    const PackedWeights* w;
    float* c;
    const float* bias = nullptr;
    float scale = 1.0f;
};
void matmulPackedTogether(const float* a, size_t m, const PackedProduct* products, size_t count);
// As matmulPacked (no columns, no accumulation), then GELU on every value of c: each task's tile as
// it is finished, while still in the core's cache, with the values gelu() gives after the product.
void matmulPackedGelu(const float* a, const PackedWeights& w, float* c, size_t m,
                      const float* bias = nullptr);

} // namespace SesviraKit::Neural
