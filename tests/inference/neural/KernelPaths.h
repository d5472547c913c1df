#pragma once

#include "SesviraKit/inference/neural/HalfProducts.h"

#include <gtest/gtest.h>

// Runs body(path) on every kernel path this processor has: AVX-512F, AVX2, plain.
template <typename Body> void onEachKernelPath(Body body) {
    namespace Neural = SesviraKit::Neural;
    for (const Neural::HalfKernelPath path :
         {Neural::HalfKernelPath::Avx512, Neural::HalfKernelPath::Avx2, Neural::HalfKernelPath::Plain}) {
        Neural::setHalfKernelPath(path);
        if (Neural::activeHalfKernelPath() != path)
            continue; // not on this processor
        SCOPED_TRACE(path == Neural::HalfKernelPath::Avx512 ? "AVX-512 path"
                     : path == Neural::HalfKernelPath::Avx2 ? "AVX2 path"
                                                            : "plain path");
        body(path);
    }
    Neural::setHalfKernelPath(Neural::HalfKernelPath::Avx512);
}
