#pragma once

// The pieces of attention in int16 on processors whose widest float kernels are 256 bits wide
// (CausalInt16.cpp), for a prompt's causal attention and for the encoders' over all positions: there a pair
// of int16 products summed into int32 (vpmaddwd, or vpdpwssd with AVX-VNNI) does twice the work of a float
// multiply-add per instruction. Queries and keys are quantised per row, the values per position and the
// probabilities, which carry their value's scale, per run of positions; each sum stays inside int32, so the
// only rounding is the quantisation's. The drivers are blockAttentionInt16 (CausalAttention.cpp) and
// attendAllReduced (ReducedProducts.cpp).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace SesviraKit::Neural::CausalInt16 {

// vpdpwssd (AVX-VNNI), vpmaddwd then vpaddd (AVX2), or plain C++ on the same layouts and with the
// same sums; as processor() leaves it.
enum class Kernel { Vnni, Avx2, Plain };
Kernel activeKernel();

// Keys side by side in a panel; positions whose probabilities share one scale.
constexpr size_t panelKeys = 8, probabilityRun = 64;

// The largest magnitude of a quantised query or key, so that a score's hd products stay inside
// int32 (4095 at 128 dimensions); of a value and of a probability, so that a run's products do.
int scoreLevels(size_t hd);
constexpr int valueLevels = 5792; // ⌊√((2³¹ − 1) / probabilityRun)⌋

// q[i] = round(x[i] / scale) with scale = max |x| / levels, returned; a row of zeros (or of values
// below ~1e-35) gives zeros and scale 0, a row with a value not finite zeros and scale NaN. n is a
// multiple of eight.
float quantise(const float* x, size_t n, int levels, int16_t* q, Kernel kernel);
// The same from halves.
float quantiseHalves(const uint16_t* x, size_t n, int levels, int16_t* q, float* scratch, Kernel kernel);

// Working rows of the packers, kept by each thread.
struct Scratch {
    std::vector<int16_t> rows;
    std::vector<float> row;
};

// A block's n keys (halves, hd apart) quantised to levels into panels of panelKeys positions ([panel]
// [step][key][2]; the panel past the last position filled with zeros) and their scales (zeros there).
void packKeys(const uint16_t* keys, size_t n, size_t hd, int levels, int16_t* panels, float* keyScale,
              Scratch& scratch, Kernel kernel);
// The same from floats, ld apart (hd a multiple of eight).
void packKeys(const float* keys, size_t ld, size_t n, size_t hd, int levels, int16_t* panels, float* keyScale,
              Scratch& scratch, Kernel kernel);
// A block's n values (halves, hd apart) quantised to valueLevels into pairs of positions
// ([pair][dimension][2]; the second of an odd count zeros) and their scales (zero there).
void packValues(const uint16_t* values, size_t n, size_t hd, int16_t* pairs, float* valueScale,
                Scratch& scratch, Kernel kernel);
// The same from floats, ld apart (hd a multiple of eight).
void packValues(const float* values, size_t ld, size_t n, size_t hd, int16_t* pairs, float* valueScale,
                Scratch& scratch, Kernel kernel);

// One row's probabilities of a block (count exponentials in e) times each position's value scale,
// quantised per run of probabilityRun positions to valueLevels into p, the runs' scales into
// runScale. e and valueScale hold whole runs; e is overwritten and its positions past count become
// zeros (so valueScale's there need only be finite).
void quantiseProbabilities(float* e, size_t count, const float* valueScale, int16_t* p, float* runScale,
                           Kernel kernel);

// s[r][j] = scale · qScale[r] · keyScale[j] · Σ q[r] · key j over `count` panels of panelKeys keys
// (per step, two dimensions, the panel's keys side by side: [step][key][2]).
void scoreTile(const int16_t* q, const float* qScale, size_t rows, size_t hd, const int16_t* panels,
               const float* keyScale, size_t count, float scale, float* s, size_t lds, Kernel kernel);

// out[r][d] = Σ over runs runScale[r][run] · Σ over the run's pairs of positions p[r] · value pairs, for
// `pairs` pairs of positions (values as [pair][dimension][2]); runScale rows ldr apart. The vector
// kernels take hd in multiples of 16, the plain form any other.
void weighTile(const int16_t* p, size_t ldp, const float* runScale, size_t ldr, size_t rows,
               const int16_t* values, size_t hd, size_t pairs, float* out, size_t ldo, Kernel kernel);

} // namespace SesviraKit::Neural::CausalInt16
