#pragma once

#include <cstdint>

// The interpreter of chat templates, a small Jinja dialect; ChatTemplate is its face.
namespace SesviraKit::Jinja {

// What one template may take: a template is downloaded code and runs sandboxed.
constexpr int64_t maxSourceBytes = 1 << 20;
// Levels of statements and expressions in the source, chains such as a.b.c included.
constexpr int maxNesting = 256;
// Levels while rendering: statements, expressions and calls, and the levels of every value
// printed or compared.
constexpr int maxEvaluationDepth = 512;
constexpr int maxCallDepth = 64;
// Loop iterations, calls, filters, tests and the items that filters and comparisons visit.
constexpr int64_t maxSteps = 1'000'000;
// Every string, list and object the render holds at one time, its output included.
constexpr int64_t maxMemoryBytes = int64_t(128) << 20;
constexpr int64_t maxOutputBytes = 8 << 20;
constexpr int64_t maxRenderMilliseconds = 10000;

} // namespace SesviraKit::Jinja
