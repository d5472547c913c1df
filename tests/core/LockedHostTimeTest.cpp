#include "SesviraKit/core/HostTime.h"
#include "SesviraKit/core/Locked.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

using namespace SesviraKit;

TEST(HostTime, ConvertsTicksWithTheTimebase) {
    EXPECT_EQ(HostTime::seconds(0), 0.0);
    EXPECT_DOUBLE_EQ(HostTime::seconds(1000000000ull, {1, 1}), 1.0);
    EXPECT_DOUBLE_EQ(HostTime::seconds(24000000ull, {125, 3}), 1.0);
    EXPECT_DOUBLE_EQ(HostTime::seconds(1500000000ull), 1.5);
}

TEST(HostTime, ClockIsMonotonicNanoseconds) {
    const uint64_t a = HostTime::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t b = HostTime::now();
    EXPECT_GT(b, a);
    EXPECT_GT(HostTime::seconds(b - a), 0.015);
    EXPECT_LT(HostTime::seconds(b - a), 5.0);
    EXPECT_EQ(HostTime::ticks(1.25), 1250000000ull);
    EXPECT_EQ(HostTime::ticks(-1), 0ull);
}

TEST(Locked, ConcurrentReadersNeverSeeATornValue) {
    // Every written value has all elements equal; a torn read would mix two writes.
    Locked<std::array<uint64_t, 16>> held(std::array<uint64_t, 16>{});
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (uint64_t i = 0; i < 20000; ++i) {
                std::array<uint64_t, 16> v;
                v.fill(i * 2 + uint64_t(w));
                held.setValue(v);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                const auto v = held.value();
                for (uint64_t x : v) {
                    if (x != v[0]) {
                        torn.fetch_add(1);
                    }
                }
            }
        });
    }
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(Locked, WithLockIsOneAtomicStep) {
    Locked<int> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                counter.withLock([](int& v) { ++v; });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter.value(), 40000);
}
