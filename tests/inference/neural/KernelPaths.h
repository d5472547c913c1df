#pragma once

#include "SesviraKit/inference/neural/HalfProducts.h"

#include <gtest/gtest.h>

// Runs body(path) on every kernel path this processor has: AVX-512F, AVX2, plain.
template <typename Body> void onEachKernelPath(Body body) {
    namespace K = SesviraKit::Neural;
    for (const K::HalfKernelPath path :
         {K::HalfKernelPath::Avx512, K::HalfKernelPath::Avx2, K::HalfKernelPath::Plain}) {
        K::setHalfKernelPath(path);
        if (K::activeHalfKernelPath() != path)
            continue; // not on this processor
        SCOPED_TRACE(path == K::HalfKernelPath::Avx512 ? "AVX-512 path"
                     : path == K::HalfKernelPath::Avx2 ? "AVX2 path"
                                                       : "plain path");
        body(path);
    }
    K::setHalfKernelPath(K::HalfKernelPath::Avx512);
}
