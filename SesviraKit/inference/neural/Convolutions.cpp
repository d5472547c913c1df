#include "SesviraKit/inference/neural/Convolutions.h"

#include "SesviraKit/inference/neural/Activations.h"
#include "SesviraKit/inference/neural/Intrinsics.h"
#include "SesviraKit/inference/neural/Products.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace SesviraKit::Neural {

void conv1dK3(const float* input, size_t inFrames, size_t inChannels, const float* weight, const float* bias,
              size_t outChannels, size_t stride, float* output) {
    const size_t outFrames = (inFrames + 2 - 3) / stride + 1;
    const size_t width = 3 * inChannels;
    // im2col with the taps laid out like the weight: column block k holds frame t*stride + k - 1.
    std::vector<float> columns(outFrames * width);
    parallelFor(
        outFrames,
        [&](size_t begin, size_t end) {
            for (size_t t = begin; t < end; ++t) {
                float* col = columns.data() + t * width;
                for (size_t k = 0; k < 3; ++k) {
                    const long source = long(t * stride + k) - 1;
                    if (source < 0 || source >= long(inFrames))
                        std::memset(col + k * inChannels, 0, inChannels * sizeof(float));
                    else
                        std::memcpy(col + k * inChannels, input + size_t(source) * inChannels,
                                    inChannels * sizeof(float));
                }
            }
        },
        32);
    matmulTransposed(columns.data(), weight, output, outFrames, outChannels, width, bias);
}

namespace {

struct StemShape {
    const float* input;
    size_t height, width;
    const float* taps; // [kernel² × outChannels]
    size_t kernel, stride, outChannels, outWidth;
    const float* bias;
    const float* residual;
    float* output;
    bool relu;
};

typedef float StemLanes __attribute__((vector_size(32)));

// Positions [begin, end) of a one-channel convolution: the taps inside the map gathered once per
// position, then summed for eight output channels at a time in tap order, a product and a sum
// apiece (never fused), so that every width of register gives the same values.
[[gnu::always_inline]] inline void stemPositions(const StemShape& s, size_t begin, size_t end) {
    const size_t pad = s.kernel / 2, n = s.outChannels;
    float values[49];
    size_t offsets[49];
    const StemLanes zero = {};
    for (size_t p = begin; p < end; ++p) {
        const size_t y = p / s.outWidth, x = p % s.outWidth;
        size_t count = 0;
        for (size_t ky = 0; ky < s.kernel; ++ky) {
            const long sy = long(y * s.stride + ky) - long(pad);
            if (sy < 0 || sy >= long(s.height))
                continue;
            for (size_t kx = 0; kx < s.kernel; ++kx) {
                const long sx = long(x * s.stride + kx) - long(pad);
                if (sx < 0 || sx >= long(s.width))
                    continue;
                values[count] = s.input[size_t(sy) * s.width + size_t(sx)];
                offsets[count++] = (ky * s.kernel + kx) * n;
            }
        }
        float* row = s.output + p * n;
        for (size_t o0 = 0; o0 < n; o0 += 8) {
            StemLanes b = zero, r = zero;
            if (s.bias)
                __builtin_memcpy(&b, s.bias + o0, sizeof b);
            if (s.residual)
                __builtin_memcpy(&r, s.residual + p * n + o0, sizeof r);
            StemLanes acc = b + r;
            for (size_t i = 0; i < count; ++i) {
                StemLanes t;
                __builtin_memcpy(&t, s.taps + offsets[i] + o0, sizeof t);
                const StemLanes product = values[i] * t;
                acc = acc + product;
            }
            if (s.relu)
                acc = acc < zero ? zero : acc;
            __builtin_memcpy(row + o0, &acc, sizeof acc);
        }
    }
}

void stemPositionsGeneric(const StemShape& s, size_t begin, size_t end) {
    stemPositions(s, begin, end);
}

#if defined(__x86_64__)
// AVX2 without FMA: the compiler may not fuse the product into the sum.
__attribute__((target("avx2,no-fma"))) void stemPositionsAvx2(const StemShape& s, size_t begin, size_t end) {
    stemPositions(s, begin, end);
}

#endif

} // namespace

namespace {

// With 512-bit registers and output channels in whole panels of 64 (else of 32), the transformed
// weights are stored panel by panel, [16 × outChannels/width × inChannels × width], so the
// product's kernel streams each panel in order and the tiles need no packing; otherwise
// [16 × outChannels × inChannels] for the general product. The wider panel feeds four products
// from each broadcast value instead of two.
size_t winogradPanelWidth(size_t outChannels) {
#if defined(__x86_64__)
    if (!hasAvx512f())
        return 0;
    return outChannels % 64 == 0 ? 64 : outChannels % 32 == 0 ? 32 : 0;
#else
    (void)outChannels;
    return 0;
#endif
}

// Tiles the blocks come in: whole groups of the panel product's rows at either width.
constexpr size_t winogradRowGroups = 12;

size_t winogradIndex(size_t k, size_t o, size_t c, size_t outChannels, size_t inChannels) {
    if (const size_t w = winogradPanelWidth(outChannels))
        return ((k * (outChannels / w) + o / w) * inChannels + c) * w + o % w;
    return (k * outChannels + o) * inChannels + c;
}

} // namespace

std::vector<float> winogradWeights(const float* weight, size_t outChannels, size_t inChannels) {
    std::vector<float> u(16 * outChannels * inChannels);
    for (size_t o = 0; o < outChannels; ++o) {
        for (size_t c = 0; c < inChannels; ++c) {
            float g[3][3], t[4][3];
            for (size_t y = 0; y < 3; ++y)
                for (size_t x = 0; x < 3; ++x)
                    g[y][x] = weight[((o * 3 + y) * 3 + x) * inChannels + c];
            // G g, then (G g) Gᵀ with G = [1 0 0; ½ ½ ½; ½ −½ ½; 0 0 1].
            for (size_t x = 0; x < 3; ++x) {
                t[0][x] = g[0][x];
                t[1][x] = 0.5f * (g[0][x] + g[1][x] + g[2][x]);
                t[2][x] = 0.5f * (g[0][x] - g[1][x] + g[2][x]);
                t[3][x] = g[2][x];
            }
            for (size_t r = 0; r < 4; ++r) {
                const float row[4] = {t[r][0], 0.5f * (t[r][0] + t[r][1] + t[r][2]),
                                      0.5f * (t[r][0] - t[r][1] + t[r][2]), t[r][2]};
                for (size_t k = 0; k < 4; ++k)
                    u[winogradIndex(r * 4 + k, o, c, outChannels, inChannels)] = row[k];
            }
        }
    }
    return u;
}

namespace {

// Bᵀ d B of one 4×4 tile for channel c, with Bᵀ = [1 0 −1 0; 0 1 1 0; 0 −1 1 0; 0 1 0 −1]:
// d[k] points at tile position k's channels, v[k] at the transformed tile's.
inline void winogradInput(const float* const* d, float* const* v, size_t c) {
    float s[16];
    for (int b = 0; b < 4; ++b) {
        const float d0 = d[b][c], d1 = d[4 + b][c], d2 = d[8 + b][c], d3 = d[12 + b][c];
        s[b] = d0 - d2;
        s[4 + b] = d1 + d2;
        s[8 + b] = d2 - d1;
        s[12 + b] = d1 - d3;
    }
    for (int a = 0; a < 4; ++a) {
        const float* r = s + 4 * a;
        v[4 * a][c] = r[0] - r[2];
        v[4 * a + 1][c] = r[1] + r[2];
        v[4 * a + 2][c] = r[2] - r[1];
        v[4 * a + 3][c] = r[1] - r[3];
    }
}

// Aᵀ m A of one tile's 16 products for channel o, with Aᵀ = [1 1 1 0; 0 1 −1 −1]: y holds the
// outputs (0, 0), (0, 1), (1, 0), (1, 1).
inline void winogradOutput(const float* const* m, size_t o, float* y) {
    float r[8];
    for (int b = 0; b < 4; ++b) {
        const float m0 = m[b][o], m1 = m[4 + b][o], m2 = m[8 + b][o], m3 = m[12 + b][o];
        r[b] = m0 + m1 + m2;
        r[4 + b] = m1 - m2 - m3;
    }
    for (int a = 0; a < 2; ++a) {
        y[2 * a] = r[4 * a] + r[4 * a + 1] + r[4 * a + 2];
        y[2 * a + 1] = r[4 * a + 1] - r[4 * a + 2] - r[4 * a + 3];
    }
}

#if defined(__x86_64__)
// The transforms below are written once over GCC's vector types and compiled for each register
// width by the functions that inline them.
typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats16 __attribute__((vector_size(64)));

// Column b of a tile's 4 × 4 rows at channel c: x[a] from row 4a + b.
template <typename V>
[[gnu::always_inline]] inline void loadColumn(const float* const* rows, int b, size_t c, V (&x)[4]) {
#pragma GCC unroll 4
    for (int a = 0; a < 4; ++a)
        __builtin_memcpy(&x[a], rows[4 * a + b] + c, sizeof(V));
}

// The input transform for channels [c, n) in whole vectors; returns the first channel left.
template <typename V>
[[gnu::always_inline]] inline size_t winogradInputLanes(const float* const* d, float* const* v, size_t c,
                                                        size_t n) {
    constexpr size_t lanes = sizeof(V) / sizeof(float);
    for (; c + lanes <= n; c += lanes) {
        V s[16];
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b) {
            V x[4];
            loadColumn(d, b, c, x);
            s[b] = x[0] - x[2];
            s[4 + b] = x[1] + x[2];
            s[8 + b] = x[2] - x[1];
            s[12 + b] = x[1] - x[3];
        }
#pragma GCC unroll 4
        for (int a = 0; a < 4; ++a) {
            const V* r = s + 4 * a;
            const V t[4] = {r[0] - r[2], r[1] + r[2], r[2] - r[1], r[1] - r[3]};
            __builtin_memcpy(v[4 * a] + c, &t[0], sizeof(V));
            __builtin_memcpy(v[4 * a + 1] + c, &t[1], sizeof(V));
            __builtin_memcpy(v[4 * a + 2] + c, &t[2], sizeof(V));
            __builtin_memcpy(v[4 * a + 3] + c, &t[3], sizeof(V));
        }
    }
    return c;
}

// The output transform with bias, residual and ReLU for channels [o, n) in whole vectors; returns
// the first channel left.
template <typename V>
[[gnu::always_inline]] inline size_t winogradOutputLanes(const float* const* m, size_t o, size_t n,
                                                         const float* bias, const float* const* residual,
                                                         float* const* out, bool relu) {
    constexpr size_t lanes = sizeof(V) / sizeof(float);
    const V zero = {};
    for (; o + lanes <= n; o += lanes) {
        V r[8];
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b) {
            V x[4];
            loadColumn(m, b, o, x);
            r[b] = x[0] + x[1] + x[2];
            r[4 + b] = x[1] - x[2] - x[3];
        }
        V y[4];
#pragma GCC unroll 2
        for (int a = 0; a < 2; ++a) {
            y[2 * a] = r[4 * a] + r[4 * a + 1] + r[4 * a + 2];
            y[2 * a + 1] = r[4 * a + 1] - r[4 * a + 2] - r[4 * a + 3];
        }
        V b = zero;
        if (bias)
            __builtin_memcpy(&b, bias + o, sizeof(V));
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            if (!out[k])
                continue;
            V x = y[k] + b;
            if (residual[k]) {
                V q;
                __builtin_memcpy(&q, residual[k] + o, sizeof(V));
                x = x + q;
            }
            if (relu)
                x = x > zero ? x : zero;
            __builtin_memcpy(out[k] + o, &x, sizeof(V));
        }
    }
    return o;
}

__attribute__((target("avx2"))) size_t winogradInputAvx2(const float* const* d, float* const* v, size_t c,
                                                         size_t n) {
    return winogradInputLanes<Floats8>(d, v, c, n);
}
__attribute__((target("avx512f"))) size_t winogradInputAvx512(const float* const* d, float* const* v,
                                                              size_t n) {
    return winogradInputLanes<Floats16>(d, v, 0, n);
}
__attribute__((target("avx2"))) size_t winogradOutputAvx2(const float* const* m, size_t o, size_t n,
                                                          const float* bias, const float* const* residual,
                                                          float* const* out, bool relu) {
    return winogradOutputLanes<Floats8>(m, o, n, bias, residual, out, relu);
}
__attribute__((target("avx512f"))) size_t winogradOutputAvx512(const float* const* m, size_t n,
                                                               const float* bias,
                                                               const float* const* residual,
                                                               float* const* out, bool relu) {
    return winogradOutputLanes<Floats16>(m, 0, n, bias, residual, out, relu);
}
#endif

#if defined(__x86_64__)
// m[r][0..16·Z) = Σ_c v[r][c] · panel[c][0..16·Z) for R tiles.
template <int R, int Z>
__attribute__((target("avx512f"))) inline void winogradPanelRows(const float* v, size_t in,
                                                                 const float* panel, float* m, size_t ldm) {
    broadcastTile<R, Z>(v, in, panel, size_t(Z) * 16, in, m, ldm);
}

// The fewer than a group of rows left at a panel's end, by the kernel of their count.
template <int R, int Z>
__attribute__((target("avx512f"))) inline void winogradPanelTail(size_t rows, const float* v, size_t in,
                                                                 const float* panel, float* m, size_t ldm) {
    if constexpr (R > 0) {
        if (rows == size_t(R))
            winogradPanelRows<R, Z>(v, in, panel, m, ldm);
        else
            winogradPanelTail<R - 1, Z>(rows, v, in, panel, m, ldm);
    }
}

// m [rows × out] (rows ldm apart) = v [rows × in] · panels of 16·Z channels, 24/Z rows at a time
// (24 sums in registers).
template <int Z>
__attribute__((target("avx512f"))) void panelProduct(const float* v, size_t rows, size_t in,
                                                     const float* panels, size_t out, float* m, size_t ldm) {
    constexpr size_t width = 16 * Z, group = 24 / Z;
    for (size_t p = 0; p < out / width; ++p) {
        const float* panel = panels + p * in * width;
        float* target = m + p * width;
        size_t r = 0;
        for (; r + group <= rows; r += group)
            winogradPanelRows<int(group), Z>(v + r * in, in, panel, target + r * ldm, ldm);
        winogradPanelTail<int(group) - 1, Z>(rows - r, v + r * in, in, panel, target + r * ldm, ldm);
    }
}
#endif

// A convolution's input map [height × width × inChannels] (channels last) and its output's width.
struct MapShape {
    const float* input;
    size_t height, width, inChannels, kernel, stride, outWidth;
};

// One input channel (the stem): a product would be all overhead; the taps are summed directly,
// eight output channels at a time.
void stemConvolution(const MapShape& map, size_t positions, const float* weight, const float* bias,
                     size_t outChannels, float* output, const float* residual, bool relu) {
    const size_t depth = map.kernel * map.kernel * map.inChannels;
    std::vector<float> taps(depth * outChannels);
    for (size_t o = 0; o < outChannels; ++o)
        for (size_t k = 0; k < depth; ++k)
            taps[k * outChannels + o] = weight[o * depth + k];
    const StemShape shape{map.input,   map.height,   map.width, taps.data(), map.kernel, map.stride,
                          outChannels, map.outWidth, bias,      residual,    output,     relu};
    parallelFor(
        positions,
        [&](size_t begin, size_t end) {
#if defined(__x86_64__)
            if (hasAvx2()) {
                stemPositionsAvx2(shape, begin, end);
                return;
            }
#endif
            stemPositionsGeneric(shape, begin, end);
        },
        256);
}

// How conv2d's products split: tiles of `rows` output positions, their output channels in `blocks`
// of blockWidth; panel: the Winograd product's panel width for the block, 0 for the library's.
struct ConvTiling {
    size_t rows, rowTiles, blocks, blockWidth, panel;
};

// A tile's unfolded rows stay within the second-level cache; narrow maps of many channels split
// their output channels too, so that every worker gets tiles. With 512-bit registers the 3×3
// kernels' weights are laid out once per call in the panels of the Winograd product, which streams
// them without packing a copy for every tile as the library does (for the 1×1 kernels' short sums
// the library stays faster). The panels sum every element alike in blocks of any width; the
// library does not, so its blocks follow the shape alone, not the pool's size.
ConvTiling convTiling(size_t positions, size_t depth, size_t outChannels, size_t kernel) {
    const size_t rows = std::clamp<size_t>((size_t(1) << 16) / depth, 32, 256);
    const size_t rowTiles = (positions + rows - 1) / rows;
    const bool panels = kernel == 3 && winogradPanelWidth(outChannels) != 0;
    const size_t wanted = panels ? 4 * workerCount() : 32;
    size_t blocks = 1;
    while (rowTiles * blocks < wanted && outChannels % (blocks * 2) == 0 &&
           outChannels / (blocks * 2) >= 32 &&
           (!panels || winogradPanelWidth(outChannels / (blocks * 2)) != 0))
        blocks *= 2;
    const size_t blockWidth = outChannels / blocks;
    return {rows, rowTiles, blocks, blockWidth, panels ? winogradPanelWidth(blockWidth) : 0};
}

// Output positions [p0, p0 + count) unfolded into columns, kernel² · inChannels apiece: each
// position's taps side by side, zeros outside the map.
void unfold(const MapShape& map, size_t p0, size_t count, float* columns) {
    const size_t kernel = map.kernel, stride = map.stride, inChannels = map.inChannels;
    const size_t pad = kernel / 2, depth = kernel * kernel * inChannels;
    for (size_t r = 0; r < count; ++r) {
        const size_t y = (p0 + r) / map.outWidth, x = (p0 + r) % map.outWidth;
        float* col = columns + r * depth;
        for (size_t ky = 0; ky < kernel; ++ky) {
            const long sy = long(y * stride + ky) - long(pad);
            const long first = long(x * stride) - long(pad);
            if (sy >= 0 && sy < long(map.height) && first >= 0 && first + long(kernel) <= long(map.width)) {
                // The taps of one row lie side by side in the map.
                std::memcpy(col, map.input + (size_t(sy) * map.width + size_t(first)) * inChannels,
                            kernel * inChannels * sizeof(float));
                col += kernel * inChannels;
                continue;
            }
            for (size_t kx = 0; kx < kernel; ++kx, col += inChannels) {
                const long sx = long(x * stride + kx) - long(pad);
                if (sy < 0 || sy >= long(map.height) || sx < 0 || sx >= long(map.width))
                    std::memset(col, 0, inChannels * sizeof(float));
                else
                    std::memcpy(col, map.input + (size_t(sy) * map.width + size_t(sx)) * inChannels,
                                inChannels * sizeof(float));
            }
        }
    }
}

void reluRows(float* c, size_t count, size_t width, size_t ldc) {
    for (size_t r = 0; r < count; ++r) {
        float* row = c + r * ldc;
        for (size_t j = 0; j < width; ++j)
            row[j] = std::max(row[j], 0.0f);
    }
}

// c [count × width] (rows ldc apart, as the residual's) = a · bᵀ + bias + residual through the
// library, then relu.
void libraryTile(const float* a, size_t count, size_t depth, const float* b, size_t width, const float* bias,
                 const float* residual, float* c, size_t ldc, bool relu) {
    for (size_t r = 0; r < count; ++r) {
        float* row = c + r * ldc;
        if (bias)
            std::memcpy(row, bias, width * sizeof(float));
        else
            std::memset(row, 0, width * sizeof(float));
        if (residual)
            add(row, residual + r * ldc, width);
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(count), int(width), int(depth), 1.0f, a,
                int(depth), b, int(depth), 1.0f, c, int(ldc));
    if (relu)
        reluRows(c, count, width, ldc);
}

#if defined(__x86_64__)
// The same through the Winograd panel product: the sums first, then bias, residual and relu.
void panelTile(const float* a, size_t count, size_t depth, const float* panels, size_t panel, size_t width,
               const float* bias, const float* residual, float* c, size_t ldc, bool relu) {
    (panel == 64 ? panelProduct<4> : panelProduct<2>)(a, count, depth, panels, width, c, ldc);
    for (size_t r = 0; r < count; ++r) {
        float* row = c + r * ldc;
        if (bias)
            add(row, bias, width);
        if (residual)
            add(row, residual + r * ldc, width);
        if (relu)
            for (size_t j = 0; j < width; ++j)
                row[j] = std::max(row[j], 0.0f);
    }
}
#endif

} // namespace

void conv2d(const float* input, size_t height, size_t width, size_t inChannels, const float* weight,
            const float* bias, size_t outChannels, size_t kernel, size_t stride, float* output,
            const float* residual, bool relu) {
    const size_t outHeight = conv2dOutput(height, kernel, stride);
    const size_t outWidth = conv2dOutput(width, kernel, stride);
    const size_t positions = outHeight * outWidth;
    const size_t depth = kernel * kernel * inChannels;
    const MapShape map{input, height, width, inChannels, kernel, stride, outWidth};
    if (inChannels == 1 && outChannels % 8 == 0)
        return stemConvolution(map, positions, weight, bias, outChannels, output, residual, relu);
    const ConvTiling tiles = convTiling(positions, depth, outChannels, kernel);
    const size_t rows = tiles.rows, blocks = tiles.blocks, blockWidth = tiles.blockWidth, panel = tiles.panel;
    const bool direct = kernel == 1 && stride == 1;
    thread_local std::vector<float> laidOut;
    if (panel) {
        laidOut.resize(depth * outChannels);
        for (size_t o = 0; o < outChannels; ++o)
            for (size_t k = 0; k < depth; ++k)
                laidOut[((o / panel) * depth + k) * panel + o % panel] = weight[o * depth + k];
    }
    const float* packed = laidOut.data();
    const SingleThreadedBlas singleThreaded;
    parallelFor(tiles.rowTiles * blocks, [&](size_t begin, size_t end) {
        thread_local std::vector<float> columns;
        for (size_t task = begin; task < end; ++task) {
            const size_t p0 = (task / blocks) * rows, j0 = (task % blocks) * blockWidth;
            const size_t count = std::min(rows, positions - p0);
            const float* a = input + p0 * inChannels;
            if (!direct) {
                columns.resize(rows * depth);
                unfold(map, p0, count, columns.data());
                a = columns.data();
            }
            float* c = output + p0 * outChannels + j0;
            const float* tileBias = bias ? bias + j0 : nullptr;
            const float* tileResidual = residual ? residual + p0 * outChannels + j0 : nullptr;
#if defined(__x86_64__)
            if (panel) {
                panelTile(a, count, depth, packed + j0 * depth, panel, blockWidth, tileBias, tileResidual, c,
                          outChannels, relu);
                continue;
            }
#endif
            libraryTile(a, count, depth, weight + j0 * depth, blockWidth, tileBias, tileResidual, c,
                        outChannels, relu);
        }
    });
}

void conv2dReduced(const float* input, size_t height, size_t width, size_t inChannels,
                   const ReducedWeights& weight, const float* bias, size_t outChannels, size_t kernel,
                   size_t stride, float* output, const float* residual, bool relu) {
    const size_t outWidth = conv2dOutput(width, kernel, stride);
    const size_t positions = conv2dOutput(height, kernel, stride) * outWidth;
    const size_t depth = kernel * kernel * inChannels;
    if (weight.rows() != outChannels || weight.depth() != depth)
        throw std::invalid_argument("conv2dReduced: the weights do not fit the kernel and channels");
    const MapShape map{input, height, width, inChannels, kernel, stride, outWidth};
    const size_t rows = convTiling(positions, depth, outChannels, kernel).rows;
    const bool direct = kernel == 1 && stride == 1;
    parallelFor((positions + rows - 1) / rows, [&](size_t begin, size_t end) {
        thread_local std::vector<float> columns;
        for (size_t task = begin; task < end; ++task) {
            const size_t p0 = task * rows, count = std::min(rows, positions - p0);
            const float* a = input + p0 * inChannels;
            if (!direct) {
                columns.resize(rows * depth);
                unfold(map, p0, count, columns.data());
                a = columns.data();
            }
            float* c = output + p0 * outChannels;
            if (residual)
                std::memcpy(c, residual + p0 * outChannels, count * outChannels * sizeof(float));
            matmulReduced(a, weight, c, count, bias, depth, outChannels, residual != nullptr);
            if (relu)
                reluRows(c, count, outChannels, outChannels);
        }
    });
}

namespace {

// The 16 products of a block's transformed tiles: m_k[count × outChannels] = v_k[count × inChannels] · u_kᵀ.
using WinogradProduct = std::function<void(size_t k, const float* vk, size_t count, float* mk)>;

// conv2dWinograd with its products by `product`; `groups`: the product takes whole groups of rows.
void winograd(const float* input, size_t height, size_t width, size_t inChannels, const float* bias,
              size_t outChannels, float* output, const float* residual, bool relu, bool groups,
              const WinogradProduct& product) {
    const size_t tilesX = (width + 1) / 2, tiles = ((height + 1) / 2) * tilesX;
#if defined(__x86_64__)
    const bool simd = hasAvx2(), wide = hasAvx512f();
#endif
    // A block's transformed tiles and products stay within half the second-level cache, the rest
    // left to the weights' panels; the panel product takes whole groups of its rows.
    size_t block = std::clamp<size_t>(4096 / std::max(inChannels, outChannels), 16, 256);
    if (groups)
        block = std::max(winogradRowGroups,
                         (block + winogradRowGroups / 2) / winogradRowGroups * winogradRowGroups);
    const size_t tasks = (tiles + block - 1) / block;
    const SingleThreadedBlas singleThreaded;
    parallelFor(tasks, [&](size_t begin, size_t end) {
        thread_local std::vector<float> v, m, zeros;
        v.resize(16 * block * inChannels);
        m.resize(16 * block * outChannels);
        zeros.assign(std::max(inChannels, outChannels), 0.0f);
        for (size_t task = begin; task < end; ++task) {
            const size_t t0 = task * block, count = std::min(block, tiles - t0);
            for (size_t r = 0; r < count; ++r) {
                const long y0 = long(((t0 + r) / tilesX) * 2) - 1, x0 = long(((t0 + r) % tilesX) * 2) - 1;
                const float* d[16];
                float* dst[16];
                for (long a = 0; a < 4; ++a) {
                    for (long b = 0; b < 4; ++b) {
                        const long y = y0 + a, x = x0 + b;
                        d[a * 4 + b] = y < 0 || x < 0 || y >= long(height) || x >= long(width)
                                           ? zeros.data()
                                           : input + (size_t(y) * width + size_t(x)) * inChannels;
                        dst[a * 4 + b] = v.data() + (size_t(a * 4 + b) * block + r) * inChannels;
                    }
                }
                size_t c = 0;
#if defined(__x86_64__)
                if (wide)
                    c = winogradInputAvx512(d, dst, inChannels);
                if (simd)
                    c = winogradInputAvx2(d, dst, c, inChannels);
#endif
                for (; c < inChannels; ++c)
                    winogradInput(d, dst, c);
            }
            for (size_t k = 0; k < 16; ++k)
                product(k, v.data() + k * block * inChannels, count, m.data() + k * block * outChannels);
            for (size_t r = 0; r < count; ++r) {
                const size_t y0 = ((t0 + r) / tilesX) * 2, x0 = ((t0 + r) % tilesX) * 2;
                const float* products[16];
                for (size_t k = 0; k < 16; ++k)
                    products[k] = m.data() + (k * block + r) * outChannels;
                float* out[4];
                const float* res[4];
                for (size_t k = 0; k < 4; ++k) {
                    const size_t y = y0 + k / 2, x = x0 + k % 2;
                    const bool inside = y < height && x < width;
                    const size_t at = (y * width + x) * outChannels;
                    out[k] = inside ? output + at : nullptr;
                    res[k] = inside && residual ? residual + at : nullptr;
                }
                size_t o = 0;
#if defined(__x86_64__)
                if (wide)
                    o = winogradOutputAvx512(products, outChannels, bias, res, out, relu);
                if (simd)
                    o = winogradOutputAvx2(products, o, outChannels, bias, res, out, relu);
#endif
                for (; o < outChannels; ++o) {
                    float y[4];
                    winogradOutput(products, o, y);
                    for (size_t k = 0; k < 4; ++k) {
                        if (!out[k])
                            continue;
                        float x = y[k] + (bias ? bias[o] : 0.0f) + (res[k] ? res[k][o] : 0.0f);
                        out[k][o] = relu ? std::max(x, 0.0f) : x;
                    }
                }
            }
        }
    });
}

} // namespace

void conv2dWinograd(const float* input, size_t height, size_t width, size_t inChannels,
                    const float* transformed, const float* bias, size_t outChannels, float* output,
                    const float* residual, bool relu) {
    [[maybe_unused]] const size_t panels = winogradPanelWidth(outChannels);
    winograd(input, height, width, inChannels, bias, outChannels, output, residual, relu, panels != 0,
             [&](size_t k, const float* vk, size_t count, float* mk) {
                 const float* uk = transformed + k * outChannels * inChannels;
#if defined(__x86_64__)
                 if (panels) {
                     (panels == 64 ? panelProduct<4> : panelProduct<2>)(vk, count, inChannels, uk,
                                                                        outChannels, mk, outChannels);
                     return;
                 }
#endif
                 cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(count), int(outChannels),
                             int(inChannels), 1.0f, vk, int(inChannels), uk, int(inChannels), 0.0f, mk,
                             int(outChannels));
             });
}

std::vector<ReducedWeights> winogradReducedWeights(const float* weight, size_t outChannels, size_t inChannels,
                                                   Precision precision) {
    const std::vector<float> u = winogradWeights(weight, outChannels, inChannels);
    std::vector<float> plain(outChannels * inChannels);
    std::vector<ReducedWeights> out;
    for (size_t k = 0; k < 16; ++k) {
        for (size_t o = 0; o < outChannels; ++o)
            for (size_t c = 0; c < inChannels; ++c)
                plain[o * inChannels + c] = u[winogradIndex(k, o, c, outChannels, inChannels)];
        out.push_back(ReducedWeights::fromFloats(plain.data(), outChannels, inChannels, precision));
    }
    return out;
}

void conv2dWinogradReduced(const float* input, size_t height, size_t width, size_t inChannels,
                           const ReducedWeights* transformed, const float* bias, size_t outChannels,
                           float* output, const float* residual, bool relu) {
    winograd(input, height, width, inChannels, bias, outChannels, output, residual, relu, true,
             [&](size_t k, const float* vk, size_t count, float* mk) {
                 matmulReduced(vk, transformed[k], mk, count);
             });
}

} // namespace SesviraKit::Neural
