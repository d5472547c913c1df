#include "ThreadPool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace SesviraKit::Neural {

namespace {

thread_local bool insidePool = false;
// Set where a thread of the pool found that the system had run another program on its core while
// it worked or waited.
thread_local bool coreShared = false;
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

// Until when (steady clock ticks) the machine counts as crowded: a waiter of the pool found that
// the system had run another program on its core meanwhile.
std::atomic<Clock::rep> crowdedUntil{0};

// Waits awake until ready() holds or `budget` has passed; returns ready(). The first microseconds
// spin on the processor (the next product of a decoder step comes within them); after that each
// round offers the core to other programs first, so that waiting on a busy machine takes no core
// from them. A round that took far longer than its pauses means the system ran something else on
// this core meanwhile: with no core to spare, a thread awake only takes turns from the ones doing
// the work, so this wait and those of the next moments end early and sleep.
template <typename Ready> bool waitAwake(Ready ready, std::chrono::microseconds budget) {
    constexpr auto spin = std::chrono::microseconds(20);
    auto last = Clock::now();
    if (last.time_since_epoch().count() < crowdedUntil.load(std::memory_order_relaxed))
        budget = std::min(budget, spin);
    const auto polite = last + std::min(budget, spin);
    const auto end = last + budget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready())
                return true;
            pause();
        }
        const auto now = Clock::now();
        if (now >= end)
            return ready();
        if (now - last > std::chrono::microseconds(200)) {
            coreShared = true;
            crowdedUntil.store((now + std::chrono::milliseconds(50)).time_since_epoch().count(),
                               std::memory_order_relaxed);
            return ready();
        }
        last = now;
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

// The calling thread's processor time so far.
Clock::duration threadTime() {
#if defined(__linux__)
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
#else
    return Clock::now().time_since_epoch();
#endif
}

// One job of parallelFor, cut into pieces of fixed boundaries (they depend only on the count,
// the grain and the thread count, so results do not depend on which thread ran which piece).
// Every participant (the caller and each worker) starts with an even share of the pieces and
// takes them one at a time from its front; one whose share is empty takes the back half of the
// fullest share. A participant the system ran late, or that sleeps, thus holds at most
// the one piece it runs: the others take the rest of its share instead of waiting for it.
//
// The fields live in a slot of the pool, not with the caller: a worker that read a slot just
// before its job ended and the next one took it never runs the new job's body on the old one's
// pieces, as every claim compares a share's whole word (epoch and bounds) it read. A new job
// first closes every share under the new epoch, then writes its fields (release), then opens the
// shares: whoever reads a new field also sees the shares changed.
struct Share {
    // Epoch in the high 32 bits, then the first and the end piece, 16 bits each.
    alignas(64) std::atomic<uint64_t> word{0};
    // Pieces this participant finished (its own and taken ones), apart from the word, which the
    // others read while it works.
    alignas(64) std::atomic<size_t> done{0};
};

inline uint64_t shareWord(uint64_t epoch, size_t begin, size_t end) {
    return epoch << 32 | uint64_t(begin) << 16 | uint64_t(end);
}
inline uint64_t epochOf(uint64_t word) {
    return word >> 32;
}
inline size_t beginOf(uint64_t word) {
    return size_t(word >> 16 & 0xffff);
}
inline size_t endOf(uint64_t word) {
    return size_t(word & 0xffff);
}
// A share of a job being set up: unlike an empty one, it may not be filled with taken pieces.
inline uint64_t closedWord(uint64_t epoch) {
    return shareWord(epoch, 0xffff, 0);
}
inline bool closed(uint64_t word) {
    return beginOf(word) > endOf(word);
}

struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<uint64_t> epoch{0}, sequence{0};
    std::atomic<const std::function<void(size_t, size_t)>*> body{nullptr};
    std::atomic<size_t> count{0}, piece{1}, pieces{0};
    std::atomic<uint32_t> callerAsleep{0};
    // The futex word the caller sleeps on: the epoch of the last job that finished here.
    std::atomic<uint32_t> finished{0};
    std::unique_ptr<Share[]> shares;

    size_t finishedPieces(size_t participants) const {
        size_t total = 0;
        for (size_t i = 0; i < participants; ++i)
            total += shares[i].done.load(std::memory_order_seq_cst);
        return total;
    }
};

// Pieces per participant: enough that the last ones balance the others' ends, few enough that
// taking one costs nothing beside its work.
constexpr size_t piecesPerParticipant = 8;

// Workers help the newest job with pieces left, and after each piece look whether a newer one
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
        // Piece numbers fit the share words' 16 bits.
        size_ = std::min<size_t>(cores, 0xffff / piecesPerParticipant);
        for (Slot& slot : slots_)
            slot.shares = std::make_unique<Share[]>(size_);
        for (size_t i = 1; i < size_; ++i)
            threads_.emplace_back([this, i] { work(i); });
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
        const size_t piece =
            std::max(grain, (count + size_ * piecesPerParticipant - 1) / (size_ * piecesPerParticipant));
        const size_t pieces = (count + piece - 1) / piece;
        Slot* slot = nullptr;
        for (Slot& s : slots_) {
            bool expected = false;
            if (!s.taken.load(std::memory_order_relaxed) &&
                s.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                slot = &s;
                break;
            }
        }
        if (!slot) {
            for (size_t k = 0; k < pieces; ++k)
                body(k * piece, std::min(count, (k + 1) * piece));
            return;
        }
        const uint64_t epoch = (slot->epoch.load(std::memory_order_relaxed) + 1) & 0xffffffffu;
        for (size_t i = 0; i < size_; ++i)
            slot->shares[i].word.store(closedWord(epoch), std::memory_order_seq_cst);
        for (size_t i = 0; i < size_; ++i)
            slot->shares[i].done.store(0, std::memory_order_relaxed);
        slot->callerAsleep.store(0, std::memory_order_relaxed);
        slot->body.store(&body, std::memory_order_release);
        slot->count.store(count, std::memory_order_release);
        slot->piece.store(piece, std::memory_order_release);
        slot->pieces.store(pieces, std::memory_order_release);
        slot->sequence.store(sequence_.fetch_add(1, std::memory_order_relaxed) + 1,
                             std::memory_order_release);
        slot->epoch.store(epoch, std::memory_order_release);
        for (size_t i = 0; i < size_; ++i)
            slot->shares[i].word.store(shareWord(epoch, i * pieces / size_, (i + 1) * pieces / size_),
                                       std::memory_order_seq_cst);

        generation_.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t asleep = sleepers_.load(std::memory_order_seq_cst);
        if (asleep > 0 && pieces > 1)
            // Only as many as the job has pieces beside the caller's.
            wake(generation_, int(std::min<size_t>(asleep, pieces - 1)));

        drain(*slot, epoch, 0, nullptr, 0);
        const auto complete = [&] { return slot->finishedPieces(size_) == pieces; };
        // The last pieces usually end within microseconds: wait for them awake, as a sleep and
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
    // One piece of the slot's job of `epoch` for participant `self`: from the front of its own
    // share, else from the back of the fullest other one.
    bool claim(Slot& slot, uint64_t epoch, size_t self, size_t& piece) const {
        Share& own = slot.shares[self];
        uint64_t word = own.word.load(std::memory_order_acquire);
        while (epochOf(word) == epoch && beginOf(word) < endOf(word)) {
            if (own.word.compare_exchange_weak(word, shareWord(epoch, beginOf(word) + 1, endOf(word)),
                                               std::memory_order_seq_cst, std::memory_order_acquire)) {
                piece = beginOf(word);
                return true;
            }
        }
        // Not yet open (or a newer job's): nothing to take, and the own share must not be filled.
        if (epochOf(word) != epoch || closed(word))
            return false;
        for (;;) {
            Share* fullest = nullptr;
            uint64_t seen = 0;
            for (size_t i = 0; i < size_; ++i) {
                const uint64_t w = slot.shares[i].word.load(std::memory_order_acquire);
                if (epochOf(w) != epoch || closed(w))
                    return false;
                if (endOf(w) > beginOf(w) &&
                    (!fullest || endOf(w) - beginOf(w) > endOf(seen) - beginOf(seen))) {
                    fullest = &slot.shares[i];
                    seen = w;
                }
            }
            if (!fullest)
                return false;
            // The back half (at least one piece): the first to run now, the rest into the own
            // share, where others may take from it in turn.
            const size_t middle = beginOf(seen) + (endOf(seen) - beginOf(seen)) / 2;
            if (fullest->word.compare_exchange_strong(seen, shareWord(epoch, beginOf(seen), middle),
                                                      std::memory_order_seq_cst, std::memory_order_acquire)) {
                piece = middle;
                own.word.store(shareWord(epoch, middle + 1, endOf(seen)), std::memory_order_seq_cst);
                return true;
            }
        }
    }

    // Runs pieces of the slot's job of `epoch` until none is left, or, for a worker (generation
    // given), until a newer job has come. Returns how many it ran.
    size_t drain(Slot& slot, uint64_t epoch, size_t self, const std::atomic<uint32_t>* generation,
                 uint32_t seen) const {
        insidePool = true;
        // A worker notes whether it lost its core for a good part of the time it held pieces.
        const Clock::time_point wall = generation ? Clock::now() : Clock::time_point{};
        const Clock::duration processor = generation ? threadTime() : Clock::duration{};
        size_t piece = 0, ran = 0;
        while (claim(slot, epoch, self, piece)) {
            // Read after the claim: a claim of this epoch's piece means its fields are this
            // job's, and its caller waits for the piece.
            const size_t count = slot.count.load(std::memory_order_acquire);
            const size_t size = slot.piece.load(std::memory_order_acquire);
            const auto* body = slot.body.load(std::memory_order_acquire);
            (*body)(piece * size, std::min(count, (piece + 1) * size));
            ++ran;
            slot.shares[self].done.fetch_add(1, std::memory_order_seq_cst);
            if (slot.callerAsleep.load(std::memory_order_seq_cst) &&
                slot.finishedPieces(size_) == slot.pieces.load(std::memory_order_acquire)) {
                slot.finished.store(uint32_t(epoch), std::memory_order_seq_cst);
                wake(slot.finished, INT_MAX);
            }
            if (generation && generation->load(std::memory_order_acquire) != seen)
                break;
        }
        if (generation && ran > 0) {
            const Clock::duration elapsed = Clock::now() - wall, away = elapsed - (threadTime() - processor);
            if (away > std::chrono::microseconds(200) && away * 4 > elapsed)
                coreShared = true;
        }
        insidePool = false;
        return ran;
    }

    // The newest job that may have pieces left: its slot and epoch.
    Slot* pick(uint64_t& epoch, uint64_t below) {
        Slot* best = nullptr;
        uint64_t newest = 0;
        for (Slot& s : slots_) {
            if (!s.taken.load(std::memory_order_acquire))
                continue;
            const uint64_t sequence = s.sequence.load(std::memory_order_acquire);
            if (sequence >= below)
                continue;
            if (!best || sequence > newest) {
                best = &s;
                newest = sequence;
                epoch = s.epoch.load(std::memory_order_acquire);
            }
        }
        return best;
    }

    void work(size_t self) {
        // How long this worker leaves the jobs to the others after it lost its core: longer each
        // time in a row, none once it ran pieces undisturbed.
        std::chrono::milliseconds rest{0};
        for (;;) {
            if (coreShared) {
                // The system shares this core with another program: a piece taken here may wait
                // a whole turn of its scheduler while the job's other threads wait for it. The
                // pieces go to the others meanwhile (they are cut the same whoever runs them).
                coreShared = false;
                rest = std::clamp(rest * 2, std::chrono::milliseconds(2), std::chrono::milliseconds(128));
                std::this_thread::sleep_for(rest);
            }
            const uint32_t seen = generation_.load(std::memory_order_acquire);
            if (stopping_.load(std::memory_order_relaxed))
                return;
            // Newest job first; when it has nothing left, the older ones.
            uint64_t below = UINT64_MAX, epoch = 0;
            bool newer = false;
            while (Slot* slot = pick(epoch, below)) {
                below = slot->sequence.load(std::memory_order_acquire);
                if (drain(*slot, epoch, self, &generation_, seen) > 0 && !coreShared)
                    rest = std::chrono::milliseconds(0);
                if (generation_.load(std::memory_order_acquire) != seen) {
                    newer = true;
                    break;
                }
            }
            if (newer || coreShared)
                continue;
            // Stay awake a little for the next job: decoder steps issue many small jobs in a
            // row, and a sleep and wake per job and thread would cost more than the work.
            if (waitAwake([&] { return generation_.load(std::memory_order_acquire) != seen; }, spin_) ||
                coreShared)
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
