#include "ThreadPool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace SesviraKit::Neural {

namespace {

thread_local bool insidePool = false;
std::atomic<uint64_t> jobsRun{0};

inline void pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Sleeps while `word` holds `expected`; may return early.
void sleepWhile(std::atomic<uint32_t>& word, uint32_t expected) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
    word.wait(expected);
#endif
}

void wake(std::atomic<uint32_t>& word, int count) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
#else
    (void)count;
    word.notify_all();
#endif
}

using Clock = std::chrono::steady_clock;

// Waits awake until ready() holds or `budget` has passed; returns ready(). The first microseconds
// spin on the processor (the next product of a decoder step comes within them); after that each
// round offers the core to other programs first, so that waiting on a busy machine takes no core
// from them.
template <typename Ready>
bool waitAwake(Ready ready, std::chrono::microseconds budget) {
    const auto start = Clock::now();
    const auto polite = start + std::min(budget, std::chrono::microseconds(20));
    const auto end = start + budget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready())
                return true;
            pause();
        }
        const auto now = Clock::now();
        if (now >= end)
            return ready();
        if (now >= polite) {
#if defined(__linux__)
            sched_yield();
#else
            std::this_thread::yield();
#endif
        }
    }
}

std::chrono::microseconds spinBudget() {
    // How long an idle worker stays awake for the next job; benchmarks may set it.
    if (const char* wanted = std::getenv("SESVIRA_POOL_SPIN_US")) {
        const long us = std::strtol(wanted, nullptr, 10);
        if (us >= 0)
            return std::chrono::microseconds(std::min(us, 100000L));
    }
    return std::chrono::microseconds(300);
}

// One job of parallelFor. Its fields live in a slot of the pool, not with the caller: a worker
// that read a slot just before its job ended and the next one took the slot never runs the new
// job's body on the old one's indices, as every claim compares the whole claim word (epoch and
// index) it read. A new job first closes the word under a new epoch, then writes its fields
// (release), then opens the word: whoever reads a new field also sees the word changed.
struct alignas(64) Slot {
    // The claim word: epoch in the high 32 bits, the first unclaimed index in the low 32.
    std::atomic<uint64_t> claim{0};
    std::atomic<const std::function<void(size_t, size_t)>*> body{nullptr};
    std::atomic<size_t> count{0}, grain{1}, divisor{1};
    std::atomic<uint64_t> sequence{0};
    std::atomic<bool> taken{false};
    std::atomic<uint32_t> callerAsleep{0};
    // The futex word the caller sleeps on: the epoch of the last job that finished here.
    std::atomic<uint32_t> finished{0};
    alignas(64) std::atomic<size_t> done{0};
};

constexpr uint64_t indexMask = 0xffffffffu;

// Chunks shrink towards the end of a job (each a share of what is left, never below the
// grain): the first ones are large, the last ones small, so workers that finish early, or that
// the system ran late, take the rest from the others instead of one of them holding a large last
// piece. The boundaries depend only on the count, the grain and the thread count: results do not
// depend on which thread ran which chunk.
inline size_t chunkAt(size_t begin, size_t count, size_t grain, size_t divisor) {
    const size_t left = count - begin;
    return std::min(left, std::max(grain, (left + divisor - 1) / divisor));
}

// Workers help the newest job with indices left, and after each chunk look whether a newer one
// has come (short decoder steps beside an encoder's long products). Several threads may each run
// a job at once; a job that finds no free slot runs on its caller alone.
class Pool {
public:
    Pool()
        : spin_(spinBudget()) {
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // Benchmarks compare figures at a given thread count (SESVIRA_THREADS; the older
        // SESVIRA_NEURAL_THREADS still counts when it is not set).
        const char* limit = std::getenv("SESVIRA_THREADS");
        if (!limit)
            limit = std::getenv("SESVIRA_NEURAL_THREADS");
        if (limit) {
            const long wanted = std::strtol(limit, nullptr, 10);
            if (wanted >= 1 && wanted < long(cores))
                cores = unsigned(wanted);
        }
        size_ = cores;
        for (unsigned i = 1; i < cores; ++i)
            threads_.emplace_back([this] { work(); });
    }
    ~Pool() {
        stopping_.store(true);
        generation_.fetch_add(1);
        wake(generation_, INT_MAX);
        for (auto& t : threads_)
            t.join();
    }

    size_t size() const { return size_; }

    void run(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
        Slot* slot = nullptr;
        for (Slot& s : slots_) {
            bool expected = false;
            if (!s.taken.load(std::memory_order_relaxed) &&
                s.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                slot = &s;
                break;
            }
        }
        const size_t divisor = 3 * size_;
        if (!slot || count >= indexMask) {
            for (size_t begin = 0; begin < count;) {
                const size_t n = chunkAt(begin, count, grain, divisor);
                body(begin, begin + n);
                begin += n;
            }
            return;
        }
        const uint64_t epoch = (slot->claim.load(std::memory_order_relaxed) >> 32) + 1;
        slot->claim.store(epoch << 32 | indexMask, std::memory_order_seq_cst);
        slot->done.store(0, std::memory_order_relaxed);
        slot->callerAsleep.store(0, std::memory_order_relaxed);
        slot->body.store(&body, std::memory_order_release);
        slot->count.store(count, std::memory_order_release);
        slot->grain.store(grain, std::memory_order_release);
        slot->divisor.store(divisor, std::memory_order_release);
        slot->sequence.store(sequence_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
        slot->claim.store(epoch << 32, std::memory_order_seq_cst);

        generation_.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t asleep = sleepers_.load(std::memory_order_seq_cst);
        if (asleep > 0) {
            // Only as many as the job has chunks beside the caller's.
            const size_t chunks = std::min<size_t>(size_, (count + grain - 1) / grain);
            if (chunks > 1)
                wake(generation_, int(std::min<size_t>(asleep, chunks - 1)));
        }

        drain(*slot, epoch, nullptr, 0);
        const auto complete = [&] { return slot->done.load(std::memory_order_seq_cst) == count; };
        // The last chunks usually end within microseconds: wait for them awake, as a sleep and
        // wake per job would cost a decoder step more than its arithmetic.
        if (!waitAwake(complete, spin_)) {
            slot->callerAsleep.store(1, std::memory_order_seq_cst);
            for (;;) {
                const uint32_t last = slot->finished.load(std::memory_order_seq_cst);
                if (complete())
                    break;
                sleepWhile(slot->finished, last);
            }
        }
        slot->taken.store(false, std::memory_order_release);
    }

private:
    // Claims and runs chunks of the slot's job of `epoch` until none is left, or, for a worker
    // (generation given), until a newer job has come.
    static void drain(Slot& slot, uint64_t epoch, const std::atomic<uint32_t>* generation, uint32_t seen) {
        insidePool = true;
        uint64_t claim = slot.claim.load(std::memory_order_acquire);
        for (;;) {
            if (claim >> 32 != epoch)
                break;
            const size_t begin = size_t(claim & indexMask);
            const size_t count = slot.count.load(std::memory_order_acquire);
            if (begin >= count)
                break;
            const size_t n = chunkAt(begin, count, slot.grain.load(std::memory_order_acquire),
                                     slot.divisor.load(std::memory_order_acquire));
            const auto* body = slot.body.load(std::memory_order_acquire);
            // Fields of a newer job fail the exchange, since that job changed the word first.
            if (!slot.claim.compare_exchange_weak(claim, claim + n, std::memory_order_seq_cst,
                                                  std::memory_order_acquire))
                continue;
            (*body)(begin, begin + n);
            if (slot.done.fetch_add(n, std::memory_order_seq_cst) + n == count) {
                // The caller may have taken the result and the slot a new job by now: the word
                // then only wakes the new caller once for nothing.
                slot.finished.store(uint32_t(epoch), std::memory_order_seq_cst);
                if (slot.callerAsleep.load(std::memory_order_seq_cst))
                    wake(slot.finished, INT_MAX);
            }
            if (generation && generation->load(std::memory_order_acquire) != seen)
                break;
            claim = slot.claim.load(std::memory_order_acquire);
        }
        insidePool = false;
    }

    // The newest job with indices left: its slot and epoch.
    Slot* pick(uint64_t& epoch) {
        Slot* best = nullptr;
        uint64_t newest = 0;
        for (Slot& s : slots_) {
            if (!s.taken.load(std::memory_order_relaxed))
                continue;
            const uint64_t claim = s.claim.load(std::memory_order_acquire);
            if ((claim & indexMask) >= s.count.load(std::memory_order_relaxed))
                continue;
            const uint64_t sequence = s.sequence.load(std::memory_order_relaxed);
            if (!best || sequence > newest) {
                best = &s;
                newest = sequence;
                epoch = claim >> 32;
            }
        }
        return best;
    }

    void work() {
        for (;;) {
            const uint32_t seen = generation_.load(std::memory_order_acquire);
            if (stopping_.load(std::memory_order_relaxed))
                return;
            uint64_t epoch = 0;
            if (Slot* slot = pick(epoch)) {
                drain(*slot, epoch, &generation_, seen);
                continue;
            }
            // Stay awake a little for the next job: decoder steps issue many small jobs in a
            // row, and a sleep and wake per job and thread would cost more than the work.
            if (waitAwake([&] { return generation_.load(std::memory_order_acquire) != seen; }, spin_))
                continue;
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            if (generation_.load(std::memory_order_seq_cst) == seen)
                sleepWhile(generation_, seen);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        }
    }

    const std::chrono::microseconds spin_;
    size_t size_ = 1;
    std::vector<std::thread> threads_;
    std::array<Slot, 32> slots_;
    std::atomic<uint64_t> sequence_{0};
    std::atomic<uint32_t> generation_{0};
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<bool> stopping_{false};
};

Pool& pool() {
    static Pool instance;
    return instance;
}

} // namespace

uint64_t poolJobs() {
    return jobsRun.load(std::memory_order_relaxed);
}

bool insideParallelFor() {
    return insidePool;
}

size_t workerCount() {
    return pool().size();
}

void parallelFor(size_t count, const std::function<void(size_t, size_t)>& body, size_t grain) {
    grain = std::max<size_t>(1, grain);
    if (count == 0)
        return;
    if (count <= grain || insidePool) {
        body(0, count);
        return;
    }
    jobsRun.fetch_add(1, std::memory_order_relaxed);
    pool().run(count, grain, body);
}

} // namespace SesviraKit::Neural
