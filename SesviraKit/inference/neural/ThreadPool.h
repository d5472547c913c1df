#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// The one worker pool that every neural runtime (speech, diarisation, language models) shares, so
// that two of them running at once split the cores instead of each starting a thread per core.
namespace SesviraKit::Neural {

// Runs body(begin, end) over [0, count) split across a persistent pool of worker threads (one per
// core; SESVIRA_THREADS limits them). The pieces' boundaries depend only on the count, the grain
// and the thread count, never on which thread runs which. Small counts and calls from inside a
// running body run inline. Several threads may call it at once: each caller works on its own job
// and returns when that job is done. Idle workers stay awake for a while (SESVIRA_POOL_SPIN_US,
// 300 µs) before they sleep, offering their core to other programs after the first 20 µs. On a
// crowded machine waits sleep after those 20 µs, and a worker that lost its core to another program
// leaves the jobs to the others for a few milliseconds, so that no job waits for a worker the
// system does not run.
void parallelFor(size_t count, const std::function<void(size_t begin, size_t end)>& body, size_t grain = 1);
size_t workerCount();
// True while the calling thread runs a body of parallelFor.
bool insideParallelFor();
// How many jobs have gone to the workers so far (each one a wait for all its chunks): benchmarks
// count them per decoder step.
uint64_t poolJobs();

} // namespace SesviraKit::Neural
