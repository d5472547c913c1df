#pragma once

#include <cstddef>

// Matrix products of float32 matrices, row-major; the large ones go through OpenBLAS, always
// single-threaded: its split follows its thread count (the core count), and its kernels sum an
// element differently by where the split falls, while a transcript must not change with the cores.
namespace SesviraKit::Neural {

// While any instance lives, OpenBLAS runs single-threaded; every call into it here holds one, so
// products called from the tasks of our pool do not each wake OpenBLAS's own threads either.
// Safe from several threads, cheap inside another instance.
class SingleThreadedBlas {
public:
    SingleThreadedBlas();
    ~SingleThreadedBlas();
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
};

// c[m×n] = a[m×k] · b[n×k]ᵀ (+ bias[n] on every row when given). Leading dimensions default to
// the packed ones; accumulate adds into c instead of overwriting it.
// Up to fewRows rows (decoder steps) each sum is a dot product of its own, a different order
// from the products of more rows.
constexpr size_t fewRows = 8;
void matmulTransposed(const float* a, const float* b, float* c, size_t m, size_t n, size_t k,
                      const float* bias = nullptr, size_t lda = 0, size_t ldb = 0, size_t ldc = 0,
                      bool accumulate = false);
// c[m×n] = a[m×k] · b[k×n], on the calling thread (the attentions call it from the pool's tasks).
void matmul(const float* a, const float* b, float* c, size_t m, size_t n, size_t k, size_t lda = 0,
            size_t ldb = 0, size_t ldc = 0);

} // namespace SesviraKit::Neural
