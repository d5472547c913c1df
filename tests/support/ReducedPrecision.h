#pragma once

#include "SesviraKit/inference/neural/ReducedProducts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

// The tests of the encoders' reduced-precision products: each runs its encoder or pipeline on every
// reduced path and compares with the float32 path (which every other test runs, see
// setUpProcessEnvironment).
namespace ReducedPrecision {

namespace K = SesviraKit::Neural;

// The precision the encoders loaded while it lives choose.
class Chosen {
public:
    explicit Chosen(K::Precision precision) { K::setPrecisionOverride(&precision); }
    ~Chosen() { K::setPrecisionOverride(nullptr); }
    Chosen(const Chosen&) = delete;
    Chosen& operator=(const Chosen&) = delete;
};

// The bar of an encoder's output, ‖reduced − float32‖ / ‖float32‖ over the whole output. bfloat16
// keeps 8 bits of every value (a relative step of 2⁻⁸), so each product is off by a few tenths of
// a percent, and a deep stack of them by about a percent; int8 has 255 steps over each activation
// row's range and 127 over each weight row's, a percent or two per product.
inline double encoderBar(K::Precision precision) {
    return precision == K::Precision::BFloat16 ? 0.01 : 0.03;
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

// body(precision) for bfloat16 and int8 on each kernel this processor has for them (512-bit,
// 256-bit) and on the plain one, which checks the layouts on any processor. Where the processor
// lacks a precision's instructions only its plain kernel runs, and the test says so.
template <typename Body> void onEachReducedPath(Body body) {
    for (const K::Precision precision : {K::Precision::BFloat16, K::Precision::Int8}) {
        if (!K::precisionAvailable(precision))
            std::printf(
                "[   NOTE   ] %s: this processor lacks the instructions, only the plain kernels run\n",
                K::precisionName(precision));
        for (const K::ReducedKernel kernel :
             {K::ReducedKernel::Wide, K::ReducedKernel::Narrow, K::ReducedKernel::Plain}) {
            K::setReducedKernelLimit(kernel);
            if (K::activeReducedKernel(precision) != kernel)
                continue;
            SCOPED_TRACE(
                std::string(K::precisionName(precision)) + " on " +
                (kernel == K::ReducedKernel::Plain ? "the plain kernels" : K::precisionKernel(precision)));
            body(precision);
        }
        K::setReducedKernelLimit(K::ReducedKernel::Wide);
    }
}

} // namespace ReducedPrecision
