/*
 * Drives matrix products whose weights are bfloat16 or int8, chooses the precision and kernel the
 * processor can run, and builds multi-head attention on top. The matmulReduced functions describe
 * their outputs as Job records; multiply converts a once, run cuts the outputs into tasks for the
 * thread pool, and multiplyBlock walks a task tile by tile. The matmulEncoder functions pick the
 * reduced or the packed float32 product by which weights are filled. attendAllReduced scores
 * queries against keys, applies the softmax and weighs the values, using these products or the
 * int16 kernels. A process-wide override takes precedence over the environment's precision
 * setting.
 */
#include "SesviraKit/inference/neural/ReducedProducts.h"

#include "SesviraKit/inference/neural/Activations.h"
#include "SesviraKit/inference/neural/Attention.h"
#include "SesviraKit/inference/neural/CausalInt16.h"
#include "SesviraKit/inference/neural/Processor.h"
#include "SesviraKit/inference/neural/ReducedLayout.h"
#include "SesviraKit/inference/neural/RowKernels.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace SesviraKit::Neural {

using namespace Reduced;

namespace {

// Null means no override; otherwise it points at overridden. The pointer is stored with release
// after the value is written, so a reader that acquires it sees that value.
std::atomic<const Precision*> precisionOverride{nullptr};
Precision overridden = Precision::Float32;

} // namespace

// The widest kernel of the precision the processor (as processor() leaves it) runs.
Kernel Reduced::kernelFor(Precision p) {
    // The tests run from wide to narrow, and the order matters: a processor with both AVX-512 VNNI
    // and AVX2 has to reach int8Wide first. bfloat16 has no 256-bit kernel here, so without
    // AVX-512 BF16 it gets the plain one. Float32 and Int16 match no test and end at plain too,
    // which is why the callers below treat them apart.
    const ProcessorFeatures& f = processor();
    if (p == Precision::BFloat16 && f.avx512Bf16)
        return Kernel::bf16Wide;
    if (p == Precision::Int8 && f.avx512Vnni)
        return Kernel::int8Wide;
    if (p == Precision::Int8 && f.avxVnni)
        return Kernel::int8Narrow;
    if (p == Precision::Int8 && f.avx2)
        return Kernel::int8Pairs;
    return Kernel::plain;
}

const char* precisionName(Precision precision) {
    switch (precision) {
    case Precision::BFloat16:
        return "bfloat16";
    case Precision::Int8:
        return "int8";
    case Precision::Int16:
        return "int16";
    case Precision::Float32:
        break;
    }
    return "float32";
}

// A reduced precision counts as available when it has a kernel with instructions of its own. The
// plain kernel still computes correct layouts when a precision is forced, but it is not a reason
// to choose one. Float32 needs its own test because kernelFor answers plain for it.
bool precisionAvailable(Precision precision) {
    if (precision == Precision::Int16)
        return CausalInt16::activeKernel() != CausalInt16::Kernel::Plain;
    return precision == Precision::Float32 || kernelFor(precision) != Kernel::plain;
}

ReducedKernel activeReducedKernel(Precision precision) {
    // int16 is attention's alone (CausalInt16.h): its 256-bit kernels as the products' names them.
    if (precision == Precision::Int16)
        switch (CausalInt16::activeKernel()) {
        case CausalInt16::Kernel::Vnni:
            return ReducedKernel::Narrow;
        case CausalInt16::Kernel::Avx2:
            return ReducedKernel::Pairs;
        case CausalInt16::Kernel::Plain:
            return ReducedKernel::Plain;
        }
    switch (kernelFor(precision)) {
    case Kernel::bf16Wide:
    case Kernel::int8Wide:
        return ReducedKernel::Wide;
    case Kernel::int8Narrow:
        return ReducedKernel::Narrow;
    case Kernel::int8Pairs:
        return ReducedKernel::Pairs;
    case Kernel::plain:
        break;
    }
    return ReducedKernel::Plain;
}

// Has to agree with Reduced::activationLevels, which gives the same two numbers from the internal
// kernel type.
int int8ActivationLevels(ReducedKernel kernel) {
    return kernel == ReducedKernel::Pairs ? 254 : 255;
}

const char* precisionKernel(Precision precision) {
    if (precision == Precision::Int16)
        switch (activeReducedKernel(precision)) {
        case ReducedKernel::Narrow:
            return "AVX-VNNI";
        case ReducedKernel::Pairs:
            return "AVX2";
        default:
            return "C++";
        }
    switch (kernelFor(precision)) {
    case Kernel::bf16Wide:
        return "AVX-512 BF16";
    case Kernel::int8Wide:
        return "AVX-512 VNNI";
    case Kernel::int8Narrow:
        return "AVX-VNNI";
    case Kernel::int8Pairs:
        return "AVX2";
    case Kernel::plain:
        break;
    }
    if (precision != Precision::Float32)
        return "C++";
    // kernelFor knows the reduced kernels alone, so float32's instruction set is read from the
    // processor's features directly.
    const ProcessorFeatures& f = processor();
    return f.avx512 ? "AVX-512F" : f.avx2 ? "AVX2" : "C++";
}

// A setting that names one of the three precisions decides alone: "int8" on a processor without an
// int8 kernel gives Float32, not the next preferred one. A null or unmatched setting, "int16"
// among them since it is not in the list, falls through to the first available entry of preferred,
// and Float32 is the end of the line.
Precision precisionFor(const char* setting, std::initializer_list<Precision> preferred) {
    if (setting)
        for (Precision p : {Precision::Float32, Precision::BFloat16, Precision::Int8})
            if (std::strcmp(setting, precisionName(p)) == 0)
                return precisionAvailable(p) ? p : Precision::Float32;
    for (Precision p : preferred)
        if (precisionAvailable(p))
            return p;
    return Precision::Float32;
}

Precision encoderPrecision(std::initializer_list<Precision> preferred) {
    // A forced precision is returned without asking precisionAvailable, so bfloat16 can be forced
    // on any processor; kernelFor then falls back to the plain kernel.
    if (const Precision* forced = precisionOverride.load(std::memory_order_acquire))
        return *forced;
    return precisionFor(std::getenv("SESVIRA_PRECISION"), preferred);
}

// Attention follows the products' choice: with Float32 products both branches are skipped and
// attention keeps the plan's default. Otherwise bfloat16 is tried first, even when the products
// are int8, and int16 comes second, if the caller allows it and the processor lacks AVX-512F.
PrecisionPlan choosePlan(std::initializer_list<Precision> preferred, bool int16Attention) {
    PrecisionPlan plan;
    plan.products = encoderPrecision(preferred);
    if (plan.products != Precision::Float32 && precisionAvailable(Precision::BFloat16))
        plan.attention = Precision::BFloat16;
    else if (int16Attention && plan.products != Precision::Float32 && !processor().avx512f &&
             precisionAvailable(Precision::Int16))
        plan.attention = Precision::Int16;
    return plan;
}

void setPrecisionOverride(const Precision* precision) {
    if (!precision || *precision == Precision::Int16) { // not a products' precision: no override
        precisionOverride.store(nullptr, std::memory_order_release);
        return;
    }
    overridden = *precision;
    precisionOverride.store(&overridden, std::memory_order_release);
}

namespace {

// The product ---------------------------------------------------------------------------------

// Rows [i0, i0 + rows) × columns [j0, j0 + columns) of the product (+)= a · wᵀ into c, which
// points at element (i0, j0), pass by pass over the depth, each column panel against every row
// tile while it is in the core's cache. Tiles short of the kernel's size go through a full one in
// `edge`.
void multiplyBlock(Kernel kernel, const Prepared& a, const ReducedWeights& w, size_t i0, size_t rows,
                   size_t j0, size_t columns, float* c, size_t ldc, bool load) {
    const Precision p = w.precision();
    const size_t steps = ReducedAccess::steps(w);
    const uint8_t* values = ReducedAccess::values(w);
    const bool narrow = kernel == Kernel::int8Narrow || kernel == Kernel::int8Pairs;
    // These sizes must match what tile() writes for the kernel. The plain kernel falls under the
    // last case of both, 12 × 32, as in tile()'s default branch.
    const size_t tileRows = kernel == Kernel::int8Pairs ? pairsRows
                            : narrow                    ? narrowRows
                                                        : panelRows,
                 tileColumns = narrow ? narrowColumns : panelColumns;
    float edge[panelRows * panelColumns];
    // A depth of 600 steps goes in passes of 256, 256 and 88. With no steps at all, one empty pass
    // still runs, so that c is set to zero or keeps its loaded values instead of being left
    // unwritten. An int8 pass sums at most 256 · 4 products of up to 255 · 128, about 33.4
    // million, well inside int32.
    for (size_t k0 = 0; k0 < steps || k0 == 0; k0 += chunkSteps) {
        const size_t pass = std::min(chunkSteps, steps - k0);
        for (size_t j = j0; j < j0 + columns; j += tileColumns) {
            const size_t width = std::min(tileColumns, j0 + columns - j);
            // Panel, then step, then column within the step. A 16-column tile at j = 48 lies in
            // panel 1, and 48 % 32 = 16 columns of 4 bytes put it 64 bytes into the step, the
            // panel's second half. j0 therefore has to be a multiple of the tile's columns, or a
            // tile would run over its panel's end.
            const uint8_t* pb = values + (j / panelColumns) * steps * weightStep + k0 * weightStep +
                                (j % panelColumns) * stepBytes;
            for (size_t i = i0; i < i0 + rows; i += tileRows) {
                const size_t height = std::min(tileRows, i0 + rows - i);
                // The same for the rows: a 6-row tile at i = 18 is in panel 1, 6 · 4 = 24 bytes
                // into the step.
                const uint8_t* pa =
                    a.data + (i / panelRows) * a.steps * rowStep + k0 * rowStep + (i % panelRows) * stepBytes;
                // With a = scale · (q − zero), a row's product is scale · Σqw − shift · Σw. The
                // weights' sums cover the whole depth, so the shift is handed over on the first
                // pass alone; repeated on later passes it would be subtracted again. The kernel
                // reads a full tile of these factors even at an edge, so the arrays must reach to
                // the end of the last tile.
                Int8Terms terms{};
                if (p == Precision::Int8)
                    terms = {a.scale + i, k0 == 0 ? a.shift + i : nullptr, ReducedAccess::scales(w) + j,
                             ReducedAccess::sums(w) + j};
                float* out = c + (i - i0) * ldc + (j - j0);
                if (height == tileRows && width == tileColumns) {
                    tile(kernel, p, pa, pb, pass, out, ldc, load, &terms);
                    continue;
                }
                // The kernel writes its full size, which would overrun c at its right and bottom
                // edges. The part inside c is copied in when there is something to add onto, the
                // rest is zero, and the kernel therefore loads in either case.
                for (size_t r = 0; r < tileRows; ++r)
                    for (size_t q = 0; q < tileColumns; ++q)
                        edge[r * tileColumns + q] = load && r < height && q < width ? out[r * ldc + q] : 0.0f;
                tile(kernel, p, pa, pb, pass, edge, tileColumns, true, &terms);
                for (size_t r = 0; r < height; ++r)
                    std::memcpy(out + r * ldc, edge + r * tileColumns, width * sizeof(float));
            }
        }
        // Later passes add onto what the first one left in c, whatever the caller asked for.
        load = true;
        if (steps == 0)
            break;
    }
}

// c's tile (c at its first element) gets the bias of columns [j0, …) (or keeps its values) before
// the products add onto it.
bool biasOnto(float* c, size_t ldc, const float* bias, bool accumulate, size_t rows, size_t j0,
              size_t columns) {
    // The result tells the kernel whether to start from c's values. A bias has by then been
    // written or added there, so it must be loaded even when the caller wanted c overwritten.
    if (!bias)
        return accumulate;
    for (size_t i = 0; i < rows; ++i) {
        float* row = c + i * ldc;
        if (accumulate)
            add(row, bias + j0, columns);
        else
            std::memcpy(row, bias + j0, columns * sizeof(float));
    }
    return true;
}

// One output of a shared product: activation(scale · (a · wᵀ + bias)), stored in c or, with a
// residual, added to it. c's first column is firstColumn, while bias is indexed by the column of
// the whole matrix.
struct Job {
    const ReducedWeights* w;
    float* c;
    size_t ldc;
    const float* bias;
    bool accumulate;
    float scale;
    TileActivation activation;
    float residual;                      // 0: c = the tile, else c += residual · the tile
    size_t firstColumn = 0, columns = 0; // columns 0: all
};

// All jobs over the same prepared rows, as one job of the pool.
void run(const Prepared& a, size_t m, const Job* jobs, size_t count) {
    const Precision p = jobs[0].w->precision();
    // Must be the kernel prepare converted the rows for: the pairs kernel takes signed bytes less
    // 127, the other int8 kernels unsigned ones.
    const Kernel kernel = kernelFor(p);
    // Called from a parallelFor body, as attendAllReduced does, the tasks run on the calling
    // thread.
    const bool parallel = !insideParallelFor();
    std::vector<Tiling> tiles;
    // Running totals of the jobs' tasks, which give them one common numbering. Jobs of 3 and 2
    // tasks make {0, 3, 5}.
    std::vector<size_t> first{0};
    for (size_t q = 0; q < count; ++q) {
        const size_t columns = jobs[q].columns ? jobs[q].columns : jobs[q].w->rows();
        tiles.push_back(tiling(m, columns, parallel, count));
        first.push_back(first.back() + tiles.back().tasks());
    }
    const auto body = [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t) {
            // The last job that starts at or before t. With {0, 3, 5}, t = 3 finds the 5 at index
            // 2, less one is job 1, whose task 0 this is. A job without tasks is passed over, as
            // its start equals the next one's.
            const size_t q = size_t(std::upper_bound(first.begin(), first.end(), t) - first.begin()) - 1;
            const Job& job = jobs[q];
            const Tiling& tl = tiles[q];
            const size_t task = t - first[q],
                         j1 = job.columns ? job.firstColumn + job.columns : job.w->rows();
            // Tasks run along the column blocks first: with two of them, task 5 is row block 2,
            // column block 1. Whole row blocks keep i0 at a panel's start, as static_assert in
            // ReducedLayout.h ensures.
            const size_t i0 = (task / tl.columnBlocks) * blockRows,
                         j0 = job.firstColumn + (task % tl.columnBlocks) * tl.columnBlock;
            const size_t rows = std::min(blockRows, m - i0), columns = std::min(tl.columnBlock, j1 - j0);
            float* target = job.c + i0 * job.ldc + (j0 - job.firstColumn);
            size_t ldt = job.ldc;
            // A residual's tile is formed apart, then added.
            static thread_local std::vector<float> apart;
            if (job.residual != 0.0f) {
                apart.resize(rows * columns);
                target = apart.data();
                ldt = columns;
            }
            // With a residual, accumulate is dropped here: the scratch tile holds old values of
            // another task, and c's own are added at the end.
            const bool load =
                biasOnto(target, ldt, job.bias, job.accumulate && job.residual == 0.0f, rows, j0, columns);
            multiplyBlock(kernel, a, *job.w, i0, rows, j0, columns, target, ldt, load);
            // The order counts: scale acts on bias and products together, the activation sees the
            // scaled values, and the residual factor comes last.
            for (size_t i = 0; i < rows; ++i) {
                float* row = target + i * ldt;
                if (job.scale != 1.0f)
                    for (size_t j = 0; j < columns; ++j)
                        row[j] *= job.scale;
                if (job.activation == TileActivation::Gelu)
                    Neural::gelu(row, columns);
                else if (job.activation == TileActivation::Silu)
                    silu(row, columns);
                if (job.residual != 0.0f) {
                    float* out = job.c + (i0 + i) * job.ldc + (j0 - job.firstColumn);
                    for (size_t j = 0; j < columns; ++j)
                        out[j] += job.residual * row[j];
                }
            }
        }
    };
    if (parallel)
        parallelFor(first.back(), body);
    else
        body(0, first.back());
}

void multiply(const float* a, size_t lda, size_t m, const Job* jobs, size_t count) {
    if (m == 0 || count == 0)
        return;
    const ReducedWeights& w = *jobs[0].w;
    // One converted copy of a serves all the jobs, so they must share the form and the depth of
    // its rows.
    for (size_t q = 0; q < count; ++q)
        if (jobs[q].w->precision() != w.precision() || jobs[q].w->depth() != w.depth())
            throw std::invalid_argument("matmulReducedTogether: the products differ in precision or depth");
    // Kept per thread so that repeated products reuse the memory. The pool's threads read the
    // caller's buffers through prepared, which holds only pointers, so these must not change until
    // run returns.
    static thread_local PreparedBuffers buffers;
    const Prepared prepared =
        prepare(a, lda ? lda : w.depth(), m, w.depth(), w.precision(), kernelFor(w.precision()), buffers);
    run(prepared, m, jobs, count);
}

} // namespace

void matmulReduced(const float* a, const ReducedWeights& w, float* c, size_t m, const float* bias, size_t lda,
                   size_t ldc, bool accumulate, size_t firstColumn, size_t columns) {
    if (w.empty())
        return;
    // Panels are stored whole, so a range can start only where one starts, though it may end
    // anywhere. firstColumn 64 with columns 40 takes columns 64 to 103; on a 32-column kernel the
    // last 8 go through the edge tile.
    if (columns && (firstColumn % panelColumns != 0 || firstColumn + columns > w.rows()))
        throw std::invalid_argument("matmulReduced: the columns are not a panel's start or pass the matrix");
    const Job job{&w,
                  c,
                  ldc ? ldc : (columns ? columns : w.rows()),
                  bias,
                  accumulate,
                  1.0f,
                  TileActivation::None,
                  0.0f,
                  firstColumn,
                  columns};
    multiply(a, lda, m, &job, 1);
}

void matmulReducedTogether(const float* a, size_t m, const ReducedProduct* products, size_t count) {
    std::vector<Job> jobs;
    for (size_t q = 0; q < count; ++q)
        jobs.push_back({products[q].w, products[q].c, products[q].w->rows(), products[q].bias, false,
                        products[q].scale, TileActivation::None, 0.0f});
    multiply(a, 0, m, jobs.data(), jobs.size());
}

void matmulReducedGelu(const float* a, const ReducedWeights& w, float* c, size_t m, const float* bias) {
    if (w.empty())
        return;
    const Job job{&w, c, w.rows(), bias, false, 1.0f, TileActivation::Gelu, 0.0f};
    multiply(a, 0, m, &job, 1);
}

// A residual of 0 overwrites c; any other value adds, so c must then hold valid numbers
// beforehand.
void matmulReducedThen(const float* a, const ReducedWeights& w, float* c, size_t m, const float* bias,
                       TileActivation activation, float residual) {
    if (w.empty())
        return;
    const Job job{&w, c, w.rows(), bias, false, 1.0f, activation, residual};
    multiply(a, 0, m, &job, 1);
}

// Fills one of the two forms and leaves the other empty, which is how the matmulEncoder functions
// tell them apart.
EncoderWeights EncoderWeights::fromFloats(const float* w, size_t n, size_t k, Precision precision,
                                          size_t ldw) {
    EncoderWeights out;
    if (precision == Precision::Float32)
        out.packed = PackedWeights::fromFloats(w, n, k, ldw);
    else
        out.reduced = ReducedWeights::fromFloats(w, n, k, precision, ldw);
    return out;
}

EncoderWeights EncoderWeights::fromHalves(const uint16_t* w, size_t n, size_t k, Precision precision) {
    EncoderWeights out;
    if (precision == Precision::Float32)
        out.packed = PackedWeights::fromHalves(w, n, k);
    else
        out.reduced = ReducedWeights::fromHalves(w, n, k, precision);
    return out;
}

void matmulEncoder(const float* a, const EncoderWeights& w, float* c, size_t m, const float* bias, size_t lda,
                   size_t ldc, bool accumulate) {
    if (!w.reduced.empty())
        return matmulReduced(a, w.reduced, c, m, bias, lda, ldc, accumulate);
    matmulPacked(a, w.packed, c, m, bias, lda, ldc, accumulate);
}

void matmulEncoderTogether(const float* a, size_t m, const EncoderProduct* products, size_t count) {
    if (count == 0)
        return;
    // The first product decides for the whole call, so the products must all hold the same form of
    // weights.
    if (!products[0].w->reduced.empty()) {
        std::vector<ReducedProduct> reduced;
        for (size_t q = 0; q < count; ++q)
            reduced.push_back({&products[q].w->reduced, products[q].c, products[q].bias, products[q].scale});
        return matmulReducedTogether(a, m, reduced.data(), count);
    }
    std::vector<PackedProduct> packed;
    for (size_t q = 0; q < count; ++q)
        packed.push_back({&products[q].w->packed, products[q].c, products[q].bias, products[q].scale});
    matmulPackedTogether(a, m, packed.data(), count);
}

void matmulEncoderGelu(const float* a, const EncoderWeights& w, float* c, size_t m, const float* bias) {
    if (!w.reduced.empty())
        return matmulReducedGelu(a, w.reduced, c, m, bias);
    matmulPackedGelu(a, w.packed, c, m, bias);
}

namespace {

// attendAll in int16 (CausalInt16.h): per head its keys in panels and its values in pairs of
// positions, quantised once for all its blocks of query rows; per block the scores, their softmax in
// float32 and the probabilities quantised with their values' scales.
void attendAllInt16(const float* q, const float* k, const float* v, size_t n, size_t m, size_t s,
                    size_t heads, float* out) {
    namespace I = CausalInt16;
    const I::Kernel kernel = I::activeKernel();
    // Heads lie side by side in rows of s floats: head h of a row starts at h · d. Keys and values
    // are padded to whole panels and runs, so width is at least m.
    const size_t d = s / heads, panels = (m + I::panelKeys - 1) / I::panelKeys;
    const size_t runs = (m + I::probabilityRun - 1) / I::probabilityRun, width = runs * I::probabilityRun;
    const size_t keysOfHead = panels * I::panelKeys;
    const int levels = I::scoreLevels(d);
    std::vector<int16_t> keys(heads * keysOfHead * d), values(heads * width * d);
    std::vector<float> keyScale(heads * keysOfHead), valueScale(heads * width, 0.0f);
    // Even tasks pack a head's keys, odd ones its values: task 5 is head 2's values. Each writes
    // its own slice, so no locking is needed.
    parallelFor(2 * heads, [&](size_t begin, size_t end) {
        I::Scratch scratch;
        for (size_t task = begin; task < end; ++task) {
            const size_t h = task / 2;
            if (task % 2 == 0)
                I::packKeys(k + h * d, s, m, d, levels, &keys[h * keysOfHead * d], &keyScale[h * keysOfHead],
                            scratch, kernel);
            else
                I::packValues(v + h * d, s, m, d, &values[h * width * d], &valueScale[h * width], scratch,
                              kernel);
        }
    });
    // 32 rows a task: their scores and probabilities (≈ 290 KB for 1500 keys) stay in the core's
    // second-level cache between the products.
    constexpr size_t rowsPerTask = 32;
    const size_t blockRows = std::min(n, rowsPerTask), blocks = (n + blockRows - 1) / blockRows;
    parallelFor(heads * blocks, [&](size_t begin, size_t end) {
        std::vector<int16_t> query(blockRows * d), p(blockRows * width);
        std::vector<float> queryScale(blockRows), scores(blockRows * width), runScale(blockRows * runs);
        for (size_t task = begin; task < end; ++task) {
            const size_t h = task / blocks, r0 = (task % blocks) * blockRows,
                         rows = std::min(blockRows, n - r0);
            for (size_t i = 0; i < rows; ++i)
                queryScale[i] = I::quantise(q + (r0 + i) * s + h * d, d, levels, &query[i * d], kernel);
            I::scoreTile(query.data(), queryScale.data(), rows, d, &keys[h * keysOfHead * d],
                         &keyScale[h * keysOfHead], panels, 1.0f, scores.data(), width, kernel);
            float inverseSums[rowsPerTask];
            for (size_t i = 0; i < rows; ++i) {
                float* row = scores.data() + i * width;
                inverseSums[i] = 1.0f / expShifted(row, m, rowMax(row, m));
                I::quantiseProbabilities(row, m, &valueScale[h * width], &p[i * width], &runScale[i * runs],
                                         kernel);
            }
            float* o = out + r0 * s + h * d;
            // (m + 1) / 2 counts pairs of positions, with an odd last one in a pair of its own: 7
            // keys make 4 pairs.
            I::weighTile(p.data(), width, runScale.data(), runs, rows, &values[h * width * d], d, (m + 1) / 2,
                         o, s, kernel);
            // The softmax's division is put off to here. Scaling the d outputs by 1 / sum equals
            // dividing the m weights first: weights 1 and 0.25 sum to 1.25, so the outputs are
            // multiplied by 0.8.
            for (size_t i = 0; i < rows; ++i)
                scaleRow(o + i * s, d, inverseSums[i]);
        }
    });
}

} // namespace

void attendAllReduced(const float* q, const float* k, const float* v, size_t n, size_t m, size_t s,
                      size_t heads, float* out, Precision precision) {
    const size_t d = s / heads;
    // int16's quantisers work on whole vectors of eight.
    if (precision == Precision::Float32 || (precision == Precision::Int16 && d % 8 != 0))
        return attendAll(q, k, v, n, m, s, heads, out);
    // Without rows, the block size below would be 0 and be divided by.
    if (n == 0 || m == 0 || d == 0)
        return;
    if (precision == Precision::Int16)
        return attendAllInt16(q, k, v, n, m, s, heads, out);
    std::vector<ReducedWeights> keys(heads), values(heads);
    parallelFor(2 * heads, [&](size_t begin, size_t end) {
        std::vector<float> columns;
        for (size_t task = begin; task < end; ++task) {
            const size_t h = task / 2;
            if (task % 2 == 0) {
                keys[h] = ReducedWeights::fromFloats(k + h * d, m, d, precision, s);
                continue;
            }
            // The values' columns as the rows of weights [d × m], the depth running over the keys.
            columns.resize(d * m);
            // The kernels compute a · wᵀ, so the values are transposed for the second product to
            // sum over the keys.
            for (size_t t = 0; t < m; ++t)
                for (size_t c = 0; c < d; ++c)
                    columns[c * m + t] = v[t * s + h * d + c];
            values[h] = ReducedWeights::fromFloats(columns.data(), d, m, precision);
        }
    });
    // Four of the kernel's row panels per task: a block's scores (4 × 12 rows of an encoder's 1500
    // keys) stay in the core's second-level cache from the product through the softmax to the next.
    constexpr size_t rowsPerTask = 4 * panelRows;
    // 100 query rows make three blocks of 48, 48 and 4 rows; fewer than 48 make a single block.
    const size_t blockRows = std::min(n, rowsPerTask), blocks = (n + blockRows - 1) / blockRows;
    parallelFor(heads * blocks, [&](size_t begin, size_t end) {
        std::vector<float> scores(blockRows * m);
        float inverseSums[rowsPerTask];
        for (size_t task = begin; task < end; ++task) {
            const size_t h = task / blocks, r0 = (task % blocks) * blockRows,
                         rows = std::min(blockRows, n - r0);
            // Query rows are s apart, the scores m apart. No 1/√d factor is applied here, so a
            // caller that wants one has to have it in q or k.
            matmulReduced(q + r0 * s + h * d, keys[h], scores.data(), rows, nullptr, s, m);
            for (size_t i = 0; i < rows; ++i) {
                float* row = scores.data() + i * m;
                inverseSums[i] = 1.0f / expShifted(row, m, rowMax(row, m));
            }
            float* o = out + r0 * s + h * d;
            // The strides swap roles: scores are read m apart and the result goes straight into
            // the head's d columns of out, s apart, so blocks and heads write separate elements.
            matmulReduced(scores.data(), values[h], o, rows, nullptr, m, s);
            for (size_t i = 0; i < rows; ++i)
                scaleRow(o + i * s, d, inverseSums[i]);
        }
    });
}

} // namespace SesviraKit::Neural
