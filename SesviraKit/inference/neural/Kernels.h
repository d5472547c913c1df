#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ThreadPool.h"

// Numeric kernels shared by the neural runtimes, kept apart from the models so that each can be
// checked on its own. Matrices are row-major float32; products go through OpenBLAS.
namespace SesviraKit::Neural {

// While any instance lives, OpenBLAS runs single-threaded, so that products called from the
// tasks of our pool do not each wake OpenBLAS's own threads. Safe from several threads.
class SingleThreadedBlas {
public:
    SingleThreadedBlas();
    ~SingleThreadedBlas();
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
};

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

// c[m×n] = a[m×k] · b[n×k]ᵀ (+ bias[n] on every row when given). Leading dimensions default to
// the packed ones; accumulate adds into c instead of overwriting it.
// Up to fewRows rows (decoder steps) each sum is a dot product of its own, a different order
// from the products of more rows.
constexpr size_t fewRows = 8;
void matmulTransposed(const float* a, const float* b, float* c, size_t m, size_t n, size_t k,
                      const float* bias = nullptr, size_t lda = 0, size_t ldb = 0, size_t ldc = 0,
                      bool accumulate = false);
// c[m×n] = a[m×k] · w[n×k]ᵀ (+ bias[n]) with the weights held as IEEE half, as model files store
// them. A few rows (decoder steps, a batch of windows) read each weight once for all of them;
// each row's sum is formed in the same order whatever the number of rows. More rows widen the
// weights panel by panel into a float buffer just before use.
void matmulHalfTransposed(const float* a, const uint16_t* w, float* c, size_t m, size_t n, size_t k,
                          const float* bias = nullptr, size_t lda = 0, size_t ldc = 0,
                          bool accumulate = false);
// Several products of the same rows a[m × k] (a layer's queries, keys and values), each c[m × n]
// = a · wᵀ (+ bias) packed: for a few rows all their weight rows go to the pool as one job; the
// results are those of matmulHalfTransposed.
struct HalfProduct {
    const uint16_t* w;
    float* c;
    size_t n;
    const float* bias = nullptr;
};
void matmulHalfTransposedTogether(const float* a, size_t m, size_t k, const HalfProduct* products, size_t count);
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
    PackedWeights(size_t rows, size_t depth, UninitialisedVector<uint16_t> halves, UninitialisedVector<float> floats)
        : halves_(std::move(halves)), floats_(std::move(floats)), rows_(rows), depth_(depth) {}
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
void matmulPackedGelu(const float* a, const PackedWeights& w, float* c, size_t m, const float* bias = nullptr);
// The half kernels pick the widest instructions the processor offers (AVX-512F, else AVX2 with
// FMA, each with F16C, else plain C++). Tests narrow the choice to check every path the machine has.
enum class HalfKernelPath { Plain, Avx2, Avx512 };
void setHalfKernelPath(HalfKernelPath widest);
HalfKernelPath activeHalfKernelPath();

// Attention of a few query rows over cached keys and values, as in a decoder step: for each head
// scores = q_h · K_hᵀ, softmax, out_h = p · V_h. Each group has its own rows and cache (the windows of
// a batched step); all groups and heads share one pass over the pool. Keys and values are [keys × s],
// heads of s / heads columns side by side; query and out are [rows × s], the query already scaled.
// scores, when given, receives each head's scores before the softmax as [heads × rows × keys].
// A group may have its own number of keys (decoder states of different lengths), and its keys and
// values may be laid out head after head, [heads × keys × s / heads], so that each head streams
// one contiguous block; the sums are the same either way. The wide paths follow the half kernels'
// choice (setHalfKernelPath).
struct CachedAttention {
    const float* query;
    const float* key;
    const float* value;
    float* out;
    size_t rows;
    float* scores = nullptr;
    size_t keys = 0; // 0: the call's count
    bool headMajor = false;
    // Keys and values held as halves instead, head after head: half the bytes a step reads. They
    // are widened as they are read (on the narrower paths, and for heads not a multiple of sixteen
    // wide, a head's block just before use), so the results are those of float caches holding the
    // widened values.
    const uint16_t* keyHalves = nullptr;
    const uint16_t* valueHalves = nullptr;
};
void attendCached(const CachedAttention* groups, size_t count, size_t keys, size_t s, size_t heads);

// Attention of every query row over all m keys, as in an encoder: for each head softmax(q_h · K_hᵀ) · V_h.
// q [n × s] already scaled, k and v [m × s], out [n × s], heads of s / heads columns side by side.
// On the AVX-512 path each head's keys and values are packed once for the product kernel, which
// forms the scores as matmulTransposed does.
void attendAll(const float* q, const float* k, const float* v, size_t n, size_t m, size_t s, size_t heads,
               float* out);

// c[m×n] = a[m×k] · b[k×n].
void matmul(const float* a, const float* b, float* c, size_t m, size_t n, size_t k, size_t lda = 0,
            size_t ldb = 0, size_t ldc = 0);

// Row-wise layer normalisation (epsilon 1e-5) with gain and shift, from x into out (may alias).
void layerNorm(const float* x, float* out, size_t rows, size_t cols, const float* gain, const float* shift);
// Exact GELU (error-function form), in place.
void gelu(float* x, size_t count);
// Row-wise softmax in place; entries of column > limit(row) count as masked when causalOffset is
// given (column j of row i is kept only while j <= i + causalOffset).
void softmaxRows(float* x, size_t rows, size_t cols, size_t ld = 0, long causalOffset = -1);
// x[i] += y[i].
void add(float* x, const float* y, size_t count);

// IEEE half to float.
float halfToFloat(uint16_t h);
void halfToFloat(const uint16_t* in, float* out, size_t count);
// Float to the nearest IEEE half (ties to even; beyond the largest half, infinity).
uint16_t floatToHalf(float f);
void floatToHalf(const float* in, uint16_t* out, size_t count);
// bfloat16 (the upper half of a float32) to float.
inline float bfloat16ToFloat(uint16_t b) {
    const uint32_t bits = uint32_t(b) << 16;
    float f;
    __builtin_memcpy(&f, &bits, sizeof f);
    return f;
}
void bfloat16ToFloat(const uint16_t* in, float* out, size_t count);

// One-dimensional convolution over a time-major signal with kernel 3 and padding 1.
// input [inFrames × inChannels], weight [outChannels × 3 × inChannels] (tap-major), bias [outChannels],
// output [outFrames × outChannels] with outFrames = (inFrames + 2 - 3) / stride + 1.
void conv1dK3(const float* input, size_t inFrames, size_t inChannels, const float* weight, const float* bias,
              size_t outChannels, size_t stride, float* output);

// Two-dimensional convolution over a [height × width × channels] map (channels innermost), with a
// square odd kernel, padding kernel / 2 and one stride for both axes. weight [outChannels × kernel ×
// kernel × inChannels], bias [outChannels]; output [outHeight × outWidth × outChannels] with
// outHeight = (height + 2·(kernel / 2) − kernel) / stride + 1 (the same for the width). A residual of
// the output's shape is added before the optional ReLU. Tiles of output positions are unfolded and
// multiplied on the shared pool.
void conv2d(const float* input, size_t height, size_t width, size_t inChannels, const float* weight,
            const float* bias, size_t outChannels, size_t kernel, size_t stride, float* output,
            const float* residual = nullptr, bool relu = false);
inline size_t conv2dOutput(size_t size, size_t kernel, size_t stride) {
    return (size + 2 * (kernel / 2) - kernel) / stride + 1;
}

// A 3×3 convolution of stride one and padding one by Winograd's F(2×2, 3×3): each 2×2 block of
// outputs takes 16 products of transformed tiles instead of 36, so 2.25 times fewer
// multiplications; otherwise as conv2d. The weights ([outChannels × 3 × 3 × inChannels]) are
// transformed once by winogradWeights into 16 matrices of outChannels × inChannels, in the layout
// conv2dWinograd's product streams on this processor.
std::vector<float> winogradWeights(const float* weight, size_t outChannels, size_t inChannels);
void conv2dWinograd(const float* input, size_t height, size_t width, size_t inChannels, const float* transformed,
                    const float* bias, size_t outChannels, float* output, const float* residual = nullptr,
                    bool relu = false);

} // namespace SesviraKit::Neural
