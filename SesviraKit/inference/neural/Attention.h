#pragma once

#include <cstddef>
#include <cstdint>

// Attention: the decoder steps' over cached keys and values, the encoders' over all positions,
// and the language models' causal attention over a cache of halves.
namespace SesviraKit::Neural {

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

// Causal attention of `rows` new positions over a cache of halves, as in a language model with
// grouped query heads: query and out [rows × heads × hd] (the query rotated, not yet scaled), keys
// and values [kvHeads × capacity × hd] holding positions 0 … position + rows − 1; row t sees the
// positions up to position + t, query head h the key/value head h / (heads / kvHeads). Every row is
// computed the same way, however the positions come (a prompt in one call or token by token), so
// that both give the same bits: its visible positions in fixed blocks of 256, per block the scores,
// their maximum, the exponentials, their sum and the weighted values, then the blocks merged in
// order. A prompt's tiles of positions share each block of the cache while it is in the core's cache.
void attendCausal(const float* query, float* out, const uint16_t* keys, const uint16_t* values,
                  size_t capacity, size_t position, size_t rows, size_t heads, size_t kvHeads, size_t hd,
                  float scale);

} // namespace SesviraKit::Neural
