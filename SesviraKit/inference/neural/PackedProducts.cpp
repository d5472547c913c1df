/*
 * Multiplies row-major floats by weights packed into panels of gemmColumns columns, stored as
 * halves or floats. The factories pack once; the products then either run tile by tile over the
 * panels on the AVX-512 path or widen panels back into float rows for the general product. Bias
 * goes in before a tile's products, and scaling or GELU follows them, so each tile is finished
 * while it is at hand. Both routes must keep that order, since the results depend on it.
 */
#include "SesviraKit/inference/neural/PackedProducts.h"

#include "SesviraKit/inference/neural/Activations.h"
#include "SesviraKit/inference/neural/HalfProducts.h"
#include "SesviraKit/inference/neural/ProductTiles.h"
#include "SesviraKit/inference/neural/RowKernels.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace SesviraKit::Neural {

namespace {

// packColumns writes every element, the tail panel's missing columns as zeros.
template <typename T> UninitialisedVector<T> packedPanels(const T* w, size_t n, size_t k, size_t ldw) {
    // Rounds up, so a partial last panel still takes full space: if panels were 16 wide, 40 weight
    // rows would need 3, the last holding 8 real columns. Panel p starts at p · gemmColumns · k,
    // which lets the workers fill panels independently.
    const size_t panels = (n + gemmColumns - 1) / gemmColumns;
    UninitialisedVector<T> out(panels * gemmColumns * k);
    parallelFor(panels, [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p)
            packColumns(w + p * gemmColumns * ldw, ldw, std::min(gemmColumns, n - p * gemmColumns), k,
                        out.data() + p * gemmColumns * k);
    });
    return out;
}

float widened(float v) {
    return v;
}
// Overloading on the element type lets unpackColumns serve both storages; floats pass through
// unchanged.
float widened(uint16_t v) {
    return halfToFloat(v);
}

// The packed weights of columns [j0, j0 + columns) back into rows of floats, [columns × k].
template <typename T> void unpackColumns(const T* packed, size_t j0, size_t columns, size_t k, float* out) {
    for (size_t j = 0; j < columns; ++j) {
        // Inside a panel, the values of one depth step lie side by side, so a single column is
        // read with a stride of gemmColumns. The quotient picks the panel and the remainder the
        // place in it.
        const T* panel = packed + ((j0 + j) / gemmColumns) * gemmColumns * k + (j0 + j) % gemmColumns;
        for (size_t t = 0; t < k; ++t)
            out[j * k + t] = widened(panel[t * gemmColumns]);
    }
}

// The bias goes onto each task's tile just before its products, as matmulTransposed adds it.
inline auto biasOnto(float* c, size_t ldc, const float* bias, bool accumulate) {
    // The result tells the product whether to add to what c holds. With a bias it is true even
    // when not accumulating, because the tile then already contains the bias and overwriting would
    // lose it. Calling this twice for one tile while accumulating would add the bias twice.
    return [=](size_t i0, size_t j0, size_t rows, size_t columns) {
        if (!bias)
            return accumulate;
        for (size_t i = 0; i < rows; ++i) {
            float* row = c + (i0 + i) * ldc + j0;
            if (accumulate)
                add(row, bias + j0, columns);
            else
                std::memcpy(row, bias + j0, columns * sizeof(float));
        }
        return true;
    };
}

// The epilogue receives a rectangle as first row, first column, rows and columns. It must work for
// any split, since the widened route calls it once for the whole result.
template <typename T, typename After = NoEpilogue>
void matmulPackedRows(const float* a, const T* packed, float* c, size_t m, size_t n, size_t k,
                      const float* bias, size_t lda, size_t ldc, bool accumulate, const After& after = {}) {
#if defined(__x86_64__)
    if (k > 0 && activeHalfKernelPath() == HalfKernelPath::Avx512) {
        const auto onto = biasOnto(c, ldc, bias, accumulate);
        using Panel = std::conditional_t<std::is_same_v<T, float>, FloatPanel, HalfPanel>;
        // Inside a running parallelFor the tiles are not spread over the pool again.
        gemmTiles<Panel>(a, lda, m, packed, n, k, c, ldc, !insideParallelFor(), onto, after);
        return;
    }
#endif
    // Elsewhere the packed panels go back into rows of floats for matmulTransposed.
    productByWidenedPanels(
        a, lda, m, n, k, c, ldc, bias, accumulate,
        [&](size_t j0, size_t columns, float* out) { unpackColumns(packed, j0, columns, k, out); });
    after(0, 0, m, n);
}

} // namespace

// Callers align firstColumn by the public constant, while matmulPacked checks it against the
// kernel's own width.
static_assert(PackedWeights::panelWidth == gemmColumns);

// Only one of the two storages is filled, and the products choose their kernel by whether halves()
// is null.
PackedWeights PackedWeights::fromHalves(const uint16_t* w, size_t n, size_t k) {
    return PackedWeights(n, k, packedPanels(w, n, k, k), {});
}

// An ldw of zero means the rows are contiguous, k values each.
PackedWeights PackedWeights::fromFloats(const float* w, size_t n, size_t k, size_t ldw) {
    return PackedWeights(n, k, {}, packedPanels(w, n, k, ldw ? ldw : k));
}

void matmulPacked(const float* a, const PackedWeights& w, float* c, size_t m, const float* bias, size_t lda,
                  size_t ldc, bool accumulate, size_t firstColumn, size_t columns) {
    const size_t k = w.depth();
    // A start inside a panel cannot be reached by moving the weights pointer, as its columns are
    // interleaved. A start equal to w.rows() passes and leaves nothing to compute.
    if (firstColumn % gemmColumns != 0 || firstColumn > w.rows())
        throw std::invalid_argument("matmulPacked: the columns do not start at a panel");
    // Zero columns means all that remain, and larger requests are cut: of 40 rows, starting at 32
    // and asking for 20 gives 8. Both c and bias are indexed from the selected range, so their
    // first element belongs to firstColumn.
    const size_t n = columns ? std::min(columns, w.rows() - firstColumn) : w.rows() - firstColumn;
    lda = lda ? lda : k;
    ldc = ldc ? ldc : n;
    if (m == 0 || n == 0)
        return;
    // A panel's weights start firstColumn · k values in, as the packing laid them out.
    if (w.halves())
        matmulPackedRows(a, w.halves() + firstColumn * k, c, m, n, k, bias, lda, ldc, accumulate);
    else
        matmulPackedRows(a, w.floats() + firstColumn * k, c, m, n, k, bias, lda, ldc, accumulate);
}

// All products read the same a, with contiguous rows of k values, and each writes contiguous rows
// to its own c. Those outputs must not overlap, because tasks of different products can run at
// once.
void matmulPackedTogether(const float* a, size_t m, const PackedProduct* products, size_t count) {
    if (m == 0 || count == 0)
        return;
    const size_t k = products[0].w->depth();
    bool halves = true;
    for (size_t p = 0; p < count; ++p) {
        if (products[p].w->depth() != k)
            throw std::invalid_argument("matmulPackedTogether: the products differ in depth");
        // A single float-stored product sends the whole group down the one-by-one route.
        halves = halves && products[p].w->halves();
    }
#if defined(__x86_64__)
    if (k > 0 && halves && activeHalfKernelPath() == HalfKernelPath::Avx512 && !insideParallelFor()) {
        // One job for all: the pool's workers wait once, and the last tasks of one product
        // overlap the next one's instead of idling before it.
        std::vector<Tiling> tiles;
        // Running totals of the task counts: 4 and 6 tasks give 0, 4, 10.
        std::vector<size_t> first{0};
        for (size_t p = 0; p < count; ++p) {
            tiles.push_back(tiling(m, products[p].w->rows(), true, count));
            first.push_back(first.back() + tiles.back().tasks());
        }
        parallelFor(first.back(), [&](size_t begin, size_t end) {
            for (size_t t = begin; t < end; ++t) {
                // The last start not above t names the product. With starts 0, 4, 10, task 5 is
                // task 1 of the second product; one without tasks repeats its start and is passed
                // over.
                const size_t p = size_t(std::upper_bound(first.begin(), first.end(), t) - first.begin()) - 1;
                const PackedProduct& product = products[p];
                const size_t n = product.w->rows();
                // Scaling comes after the bias and so covers it too, as in the loop below.
                const auto scaled = [&](size_t i0, size_t j0, size_t rows, size_t columns) {
                    if (product.scale != 1.0f)
                        for (size_t i = i0; i < i0 + rows; ++i)
                            scaleRow(product.c + i * n + j0, columns, product.scale);
                };
                gemmTask<HalfPanel>(tiles[p], t - first[p], a, k, m, product.w->halves(), n, k, product.c, n,
                                    biasOnto(product.c, n, product.bias, false), scaled);
            }
        });
        return;
    }
#endif
    for (size_t p = 0; p < count; ++p) {
        const PackedProduct& product = products[p];
        matmulPacked(a, *product.w, product.c, m, product.bias);
        if (product.scale != 1.0f)
            scaleRow(product.c, m * product.w->rows(), product.scale);
    }
}

// Writes GELU of the product plus bias into c, overwriting it, with n values per row and no gaps.
void matmulPackedGelu(const float* a, const PackedWeights& w, float* c, size_t m, const float* bias) {
    const size_t n = w.rows(), k = w.depth();
    // Rows whose width is not whole groups would take the scalar form at their ends, gelu() not.
    if (n % 8 != 0 || m == 0 || n == 0) {
        matmulPacked(a, w, c, m, bias);
        gelu(c, m * n);
        return;
    }
    // A tile's columns are contiguous only within a row, hence one call per row.
    const auto after = [&](size_t i0, size_t j0, size_t rows, size_t columns) {
        for (size_t i = i0; i < i0 + rows; ++i)
            geluRange(c + i * n + j0, columns);
    };
    if (w.halves())
        matmulPackedRows(a, w.halves(), c, m, n, k, bias, k, n, false, after);
    else
        matmulPackedRows(a, w.floats(), c, m, n, k, bias, k, n, false, after);
}
} // namespace SesviraKit::Neural
