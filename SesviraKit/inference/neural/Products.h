#pragma once

#include <cstddef>

// Matrix products of float32 matrices, row-major; the large ones go through OpenBLAS.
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

// c[m×n] = a[m×k] · b[n×k]ᵀ (+ bias[n] on every row when given). Leading dimensions default to
// the packed ones; accumulate adds into c instead of overwriting it.
// Up to fewRows rows (decoder steps) each sum is a dot product of its own, a different order
// from the products of more rows.
constexpr size_t fewRows = 8;
void matmulTransposed(const float* a, const float* b, float* c, size_t m, size_t n, size_t k,
                      const float* bias = nullptr, size_t lda = 0, size_t ldb = 0, size_t ldc = 0,
                      bool accumulate = false);
// c[m×n] = a[m×k] · b[k×n].
void matmul(const float* a, const float* b, float* c, size_t m, size_t n, size_t k, size_t lda = 0,
            size_t ldb = 0, size_t ldc = 0);

} // namespace SesviraKit::Neural
