#pragma once

// Numeric kernels shared by the neural runtimes, kept apart from the models so that each can be
// checked on its own, one header per kind. Matrices are row-major float32; products go through
// OpenBLAS.
#include "SesviraKit/inference/neural/Activations.h"
#include "SesviraKit/inference/neural/Attention.h"
#include "SesviraKit/inference/neural/Conversions.h"
#include "SesviraKit/inference/neural/Convolutions.h"
#include "SesviraKit/inference/neural/HalfProducts.h"
#include "SesviraKit/inference/neural/PackedProducts.h"
#include "SesviraKit/inference/neural/Products.h"
#include "SesviraKit/inference/neural/ThreadPool.h"
