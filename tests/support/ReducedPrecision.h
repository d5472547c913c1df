#pragma once

#include "SesviraKit/inference/neural/ReducedProducts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

// The tests of the encoders' reduced-precision products: each runs its encoder or pipeline on every
// reduced path and compares with the float32 path (which every other test runs, see
// setUpProcessEnvironment).
namespace ReducedPrecision {

namespace Neural = SesviraKit::Neural;

// The precision the encoders loaded while it lives choose.
class Chosen {
public:
    explicit Chosen(Neural::Precision precision) { Neural::setPrecisionOverride(&precision); }
    ~Chosen() { Neural::setPrecisionOverride(nullptr); }
    Chosen(const Chosen&) = delete;
    Chosen& operator=(const Chosen&) = delete;
};

// The bar of an encoder's output, ‖reduced − float32‖ / ‖float32‖ over the whole output. bfloat16
// keeps 8 bits of every value (a relative step of 2⁻⁸), so each product is off by a few tenths of
// a percent, and a deep stack of them by about a percent; int8 has 255 steps over each activation
// row's range and 127 over each weight row's, a percent or two per product.
inline double encoderBar(Neural::Precision precision) {
    return precision == Neural::Precision::BFloat16 ? 0.01 : 0.03;
}

inline double relativeError(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size())
        return INFINITY;
    double difference = 0, norm = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        difference += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
        norm += double(want[i]) * want[i];
    }
    return std::sqrt(difference / std::max(norm, 1e-30));
}

// body(kernel) once for each kernel the precision runs on with this processor: its limit stepped from
// none to plain (setKernelLimit), each kernel that comes out once, the plain one always.
template <typename Body> void onEachKernelOf(Neural::Precision precision, Body body) {
    std::vector<Neural::ReducedKernel> seen;
    for (const Neural::KernelLimit limit : {Neural::KernelLimit::None, Neural::KernelLimit::AvxVnni,
                                            Neural::KernelLimit::Avx2, Neural::KernelLimit::Plain}) {
        Neural::setKernelLimit(limit);
        const Neural::ReducedKernel kernel = Neural::activeReducedKernel(precision);
        if (std::find(seen.begin(), seen.end(), kernel) != seen.end())
            continue;
        seen.push_back(kernel);
        body(kernel);
    }
    Neural::setKernelLimit(Neural::KernelLimit::None);
}

// body(precision) for bfloat16 and int8 on each kernel this processor has for them (512-bit,
// 256-bit, 256-bit pairs) and on the plain one, which checks the layouts on any processor. Where the
// processor lacks a precision's instructions only its plain kernel runs, and the test says so.
template <typename Body> void onEachReducedPath(Body body) {
    for (const Neural::Precision precision : {Neural::Precision::BFloat16, Neural::Precision::Int8}) {
        if (!Neural::precisionAvailable(precision))
            std::printf(
                "[   NOTE   ] %s: this processor lacks the instructions, only the plain kernels run\n",
                Neural::precisionName(precision));
        onEachKernelOf(precision, [&](Neural::ReducedKernel kernel) {
            SCOPED_TRACE(std::string(Neural::precisionName(precision)) + " on " +
                         (kernel == Neural::ReducedKernel::Plain ? "the plain kernels"
                                                                 : Neural::precisionKernel(precision)));
            body(precision);
        });
    }
}

} // namespace ReducedPrecision
