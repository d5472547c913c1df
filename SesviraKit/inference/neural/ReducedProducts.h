#pragma once

#include "SesviraKit/inference/neural/PackedProducts.h"
#include "SesviraKit/inference/neural/Processor.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

// Products of many rows (an encoder's frames) in reduced precision, where the processor has the
// instructions: bfloat16 dot products with float32 sums (AVX-512 BF16), or int8 weights with a
// scale per weight row against activations quantised per row, summed exactly in int32 (AVX-512
// VNNI, else the 256-bit AVX-VNNI of laptops without AVX-512). The float32 products stay the
// reference and the path of every other processor.
namespace SesviraKit::Neural {

// Int16 is attention's alone, on 256-bit processors (CausalInt16.h), never a product's precision.
enum class Precision { Float32, BFloat16, Int8, Int16 };

// "float32", "bfloat16", "int8", "int16".
const char* precisionName(Precision precision);
// Whether this processor runs the precision's kernels (float32 always).
bool precisionAvailable(Precision precision);
// The kernel a precision runs on here, for the diagnostic report ("AVX-512 BF16", "AVX-512 VNNI",
// "AVX-VNNI", "AVX2"; for float32 the widest float kernel).
const char* precisionKernel(Precision precision);

// What a network computes in, chosen once at load and kept with its weights: its many-row products
// in encoderPrecision(preferred), its attention beside them in bfloat16 where they are reduced and
// the processor has bfloat16's kernel; else, for a network whose attention has an int16 path
// (int16Attention), in int16 where they are reduced and the widest float kernels are 256 bits (AVX2,
// AVX-VNNI: there a pair of int16 products does twice a float multiply-add's work per instruction);
// else in float32. Not int8 (measured 5 % faster a window than bfloat16): a row's probabilities
// have 255 steps below its largest, so a long tail of small ones rounds to nothing, and the scores'
// error grows with their size before the exponential.
struct PrecisionPlan {
    Precision products = Precision::Float32;
    Precision attention = Precision::Float32;
};
PrecisionPlan choosePlan(std::initializer_list<Precision> preferred, bool int16Attention = false);

// The precision an encoder's products run in, chosen when its weights are packed: the first of
// `preferred` this processor runs. SESVIRA_PRECISION ("float32", "bfloat16", "int8") names one
// instead; float32 where the named one cannot run here.
Precision encoderPrecision(std::initializer_list<Precision> preferred);
// The same choice for a given value of the variable (null: not set).
Precision precisionFor(const char* setting, std::initializer_list<Precision> preferred);
// Tests: overrides the environment (and the preference) while set; Float32 is a valid override.
void setPrecisionOverride(const Precision* precision);
// The reduced products' kernels, widest first: 512-bit (AVX-512 BF16 or VNNI), 256-bit (int8 on
// AVX-VNNI), 256-bit pairs (int8 on plain AVX2, activations in 254 steps) and plain C++ on the same
// layouts, the widest processor() leaves. Tests narrow it (setKernelLimit) to check every path the
// machine has; the plain one runs anywhere, so the layouts are checked on every processor.
enum class ReducedKernel { Wide, Narrow, Pairs, Plain };
// The kernel the precision's products run on now.
ReducedKernel activeReducedKernel(Precision precision);
// The steps of an activation row's int8 form on that kernel (255, or 254 on Pairs).
int int8ActivationLevels(ReducedKernel kernel);

// A weight matrix [n × k] packed at load for the reduced products: panels of 32 weight rows, and
// inside a panel per step of depth (two bfloat16 or four int8 values of each row) the 32 rows side
// by side, so one step of the kernel reads 128 contiguous bytes. int8 rows carry their scale
// (largest magnitude / 127) and the sum of their integers.
class ReducedWeights {
public:
    ReducedWeights() = default;
    static ReducedWeights fromFloats(const float* w, size_t n, size_t k, Precision precision, size_t ldw = 0);
    static ReducedWeights fromHalves(const uint16_t* w, size_t n, size_t k, Precision precision);
    Precision precision() const { return precision_; }
    size_t rows() const { return rows_; }
    size_t depth() const { return depth_; }
    bool empty() const { return rows_ == 0; }
    size_t bytes() const { return values_.size() + (scales_.size() + sums_.size()) * sizeof(float); }

    // The weights as the kernels see them, back as floats [n × k] (tests).
    std::vector<float> dequantized() const;

private:
    template <typename T>
    static ReducedWeights pack(const T* w, size_t n, size_t k, size_t ldw, Precision precision);
    friend struct ReducedAccess;

    UninitialisedVector<uint8_t> values_;
    // int8: per weight row its scale and scale · Σ q (for the activations' zero point).
    std::vector<float> scales_, sums_;
    Precision precision_ = Precision::Float32;
    size_t rows_ = 0, depth_ = 0, steps_ = 0;
};

// c[m × n] = a[m × k] · wᵀ (+ bias[n]); accumulate adds into c. With columns given, only columns
// [firstColumn, firstColumn + columns) of the product (firstColumn a multiple of
// PackedWeights::panelWidth; c holds just those, the bias all n), each as in the whole product.
void matmulReduced(const float* a, const ReducedWeights& w, float* c, size_t m, const float* bias = nullptr,
                   size_t lda = 0, size_t ldc = 0, bool accumulate = false, size_t firstColumn = 0,
                   size_t columns = 0);
// Several products of the same rows (queries, keys, values), the rows converted once and all the
// tiles one job of the pool; each value of c multiplied by scale.
struct ReducedProduct {
    const ReducedWeights* w;
    float* c;
    const float* bias = nullptr;
    float scale = 1.0f;
};
void matmulReducedTogether(const float* a, size_t m, const ReducedProduct* products, size_t count);
// As matmulReduced, then GELU on each finished tile while it is in the core's cache.
void matmulReducedGelu(const float* a, const ReducedWeights& w, float* c, size_t m,
                       const float* bias = nullptr);
// What a product does with each finished tile while it is in the core's cache: an activation
// (silu() for Silu), and with a residual scale s ≠ 0, c += s · the tile instead of c = the tile
// (the tile the product and bias, then the activation): a residual block's sum without a pass of its own.
enum class TileActivation { None, Gelu, Silu };
void matmulReducedThen(const float* a, const ReducedWeights& w, float* c, size_t m, const float* bias,
                       TileActivation activation, float residual = 0.0f);

// An encoder's matrix of many-row products in the precision chosen for it: packed float32/halves,
// or reduced.
struct EncoderWeights {
    PackedWeights packed;
    ReducedWeights reduced;
    bool empty() const { return packed.empty() && reduced.empty(); }
    size_t bytes() const { return packed.bytes() + reduced.bytes(); }
    size_t rows() const { return reduced.empty() ? packed.rows() : reduced.rows(); }
    size_t depth() const { return reduced.empty() ? packed.depth() : reduced.depth(); }
    static EncoderWeights fromFloats(const float* w, size_t n, size_t k, Precision precision, size_t ldw = 0);
    static EncoderWeights fromHalves(const uint16_t* w, size_t n, size_t k, Precision precision);
};
void matmulEncoder(const float* a, const EncoderWeights& w, float* c, size_t m, const float* bias = nullptr,
                   size_t lda = 0, size_t ldc = 0, bool accumulate = false);
struct EncoderProduct {
    const EncoderWeights* w;
    float* c;
    const float* bias = nullptr;
    float scale = 1.0f;
};
// All products of one precision; matmulPackedTogether's or matmulReducedTogether's results.
void matmulEncoderTogether(const float* a, size_t m, const EncoderProduct* products, size_t count);
void matmulEncoderGelu(const float* a, const EncoderWeights& w, float* c, size_t m,
                       const float* bias = nullptr);

// attendAll's attention with its two products in a reduced precision (float32: attendAll itself):
// per head the keys, and the values' columns, packed once as weights; the scores and the weighted
// sum of the values as products of a block's rows, the unnormalised probabilities converted as
// activations; int16 as attendCausal's below, keys and values quantised once per head (heads not a
// multiple of eight wide: float32). Maximum, exponentials and their sums stay float32.
void attendAllReduced(const float* q, const float* k, const float* v, size_t n, size_t m, size_t s,
                      size_t heads, float* out, Precision precision);

// attendCausal's attention with a prompt's block of positions (eight or more) in bfloat16 or int16
// (float32: attendCausal itself). bfloat16: the queries, each block of keys and values of the cache
// and each block's probabilities rounded to bfloat16, the two products summed in float32. int16: the
// queries and keys quantised per row, the values per position, the probabilities (times their
// value's scale) per run of 64 positions, the products summed exactly in int32 (CausalInt16.h).
// Maximum, exponentials, their sums and the merge of the blocks float32 in both. Single steps and
// short chunks stay float32: they read each key once, their time is the memory's. A row's bits then
// depend on how its positions came (a prompt's block or a step), which only float32 keeps equal.
void attendCausalReduced(const float* query, float* out, const uint16_t* keys, const uint16_t* values,
                         size_t capacity, size_t position, size_t rows, size_t heads, size_t kvHeads,
                         size_t hd, float scale, Precision precision);

} // namespace SesviraKit::Neural
