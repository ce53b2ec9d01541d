#include "keltan/common/range_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "keltan/thread/thread.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan::testing {
namespace {

constexpr uint64_t MAX = UINT64_MAX;

struct Span {
    uint64_t offset;
    uint64_t length;
};

class RangeLockTest : public VcpuTest {};

// A keltan thread on this vCPU that tries one range once. After start()
// returns it has either finished or is waiting for a range in its way.
struct OnceLocker {
    RangeLock* rl;
    Span want;
    int result = 1;
    int error = 0;
    RangeLock::LockHandle* handle = nullptr;
    bool done = false;
    thread* th = nullptr;

    void operator()() {
        result = rl->lock_or_wait_once(want.offset, want.length, &handle);
        error = errno;
        done = true;
    }
    void start() {
        th = spawn(*this);
        ASSERT_NE(nullptr, th);
        thread_yield();
    }
};

TEST_F(RangeLockTest, OverlapIsDecidedOnSaturatedHalfOpenRanges) {
    struct Case {
        Span held;
        Span want;
        bool conflict;
    };
    const Case cases[] = {
        {{10, 10}, {0, 10}, false},   // ends where the held range starts
        {{10, 10}, {20, 5}, false},   // starts where it ends
        {{10, 10}, {0, 11}, true},    // last byte inside
        {{10, 10}, {19, 1}, true},    // first byte inside
        {{10, 10}, {12, 2}, true},    // wholly inside
        {{10, 10}, {5, 30}, true},    // around it
        {{10, 10}, {15, 0}, false},   // empty: overlaps nothing
        {{MAX - 10, 100}, {MAX - 1, 1}, true},     // held end saturates
        {{MAX - 10, 100}, {MAX - 20, 10}, false},  // just before it
        {{MAX - 10, 100}, {0, MAX}, true},         // wanted end saturates as well
        {{0, MAX}, {MAX - 1, 5}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "held [" << c.held.offset << ", +" << c.held.length << "), want ["
                                        << c.want.offset << ", +" << c.want.length << ")");
        RangeLock rl;
        ASSERT_EQ(0, rl.lock(c.held.offset, c.held.length));
        OnceLocker once{&rl, c.want};
        once.start();
        EXPECT_EQ(!c.conflict, once.done);
        if (c.conflict) rl.unlock(c.held.offset, c.held.length);  // wakes the waiter
        join(once.th);
        if (c.conflict) {
            EXPECT_EQ(-1, once.result);
            EXPECT_EQ(EBUSY, once.error);
            EXPECT_EQ(0u, rl.size());  // the waiter holds nothing
        } else {
            EXPECT_EQ(0, once.result);
            const bool empty = c.want.length == 0;
            EXPECT_EQ(empty, once.handle == nullptr);
            EXPECT_EQ(empty ? 1u : 2u, rl.size());
        }
    }
}

TEST_F(RangeLockTest, UnlockByRangeTakesOutOnlyRangesWhollyInside) {
    struct Case {
        std::vector<Span> held;
        Span unlock;
        std::vector<Span> survivors;
    };
    const Case cases[] = {
        {{{2, 3}, {8, 4}}, {0, 10}, {{8, 4}}},             // [8, 12) reaches past the end
        {{{2, 3}, {5, 5}}, {0, 10}, {}},                   // both inside, one touching the end
        {{{0, 4}, {4, 4}, {8, 4}}, {4, 4}, {{0, 4}, {8, 4}}},
        {{{0, 10}}, {2, 3}, {{0, 10}}},                    // inside the held range is not enough
        {{{0, 10}}, {0, 0}, {{0, 10}}},
        {{{MAX - 10, 100}, {0, 5}}, {MAX - 20, 20}, {{0, 5}}},  // saturated on both sides
        {{{1, 1}, {3, 1}, {5, 1}, {7, 1}}, {0, MAX}, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        RangeLock rl;
        for (Span s : c.held) ASSERT_EQ(0, rl.lock(s.offset, s.length));
        rl.unlock(c.unlock.offset, c.unlock.length);
        EXPECT_EQ(c.survivors.size(), rl.size());
        // Each survivor is still held exactly as it was locked.
        for (Span s : c.survivors) {
            const size_t before = rl.size();
            rl.unlock(s.offset, s.length);
            EXPECT_EQ(before - 1, rl.size());
        }
    }
}

TEST_F(RangeLockTest, UnlockByHandleTakesOutThatRangeOnly) {
    RangeLock rl;
    RangeLock::LockHandle* a = nullptr;
    RangeLock::LockHandle* b = nullptr;
    ASSERT_EQ(0, rl.lock(0, 10, &a));
    ASSERT_EQ(0, rl.lock(10, 10, &b));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0u, a->offset);
    EXPECT_EQ(10u, a->length);
    rl.unlock(a);
    EXPECT_EQ(1u, rl.size());
    rl.unlock(nullptr);
    EXPECT_EQ(1u, rl.size());
    rl.unlock(b);
    EXPECT_EQ(0u, rl.size());
}

TEST_F(RangeLockTest, LockWaitsUntilTheRangeInItsWayIsGoneAndThenHolds) {
    RangeLock rl;
    ASSERT_EQ(0, rl.lock(0, 100));
    ASSERT_EQ(0, rl.lock(200, 100));
    bool held = false;
    auto waiter = [&] {
        RangeLock::LockHandle* h = nullptr;
        EXPECT_EQ(0, rl.lock(50, 200, &h));  // overlaps both
        held = h != nullptr;
    };
    thread* th = spawn(waiter);
    ASSERT_NE(nullptr, th);
    thread_yield();
    EXPECT_FALSE(held);
    rl.unlock(0, 100);
    thread_yield();
    EXPECT_FALSE(held);  // woken, then stopped by the second range
    rl.unlock(200, 100);
    join(th);
    EXPECT_TRUE(held);
    EXPECT_EQ(1u, rl.size());
}

// Threads on several vCPUs lock random ranges of a small space with both
// forms and both unlocks; no byte may ever have two holders.
TEST(RangeLockStress, HoldersOfOverlappingRangesNeverMeet) {
    constexpr int VCPUS = 4;
    constexpr int THREADS_PER_VCPU = 8;
    constexpr int ROUNDS = 300;
    constexpr uint64_t SPACE = 64;
    RangeLock rl;
    std::atomic<int> holders[SPACE] = {};
    std::atomic<int> violations{0};
    std::atomic<int> busy{0};

    auto round = [&](std::mt19937& rng, int r) {
        const uint64_t off = rng() % SPACE;
        const uint64_t len = 1 + rng() % (SPACE - off);
        RangeLock::LockHandle* h = nullptr;
        if (r % 2) {
            ASSERT_EQ(0, rl.lock(off, len, &h));
        } else {
            while (rl.lock_or_wait_once(off, len, &h) != 0) {
                ASSERT_EQ(EBUSY, errno);
                ++busy;
            }
        }
        for (uint64_t i = off; i < off + len; ++i) {
            if (++holders[i] != 1) ++violations;
        }
        thread_yield();
        for (uint64_t i = off; i < off + len; ++i) --holders[i];
        if (r % 3) {
            rl.unlock(h);
        } else {
            rl.unlock(off, len);
        }
    };
    {
        std::vector<std::unique_ptr<VcpuThread>> vcpus;
        for (int v = 0; v < VCPUS; ++v) {
            vcpus.push_back(std::make_unique<VcpuThread>([&, v] {
                auto worker = [&](int id) {
                    return [&, id] {
                        std::mt19937 rng(id);
                        for (int r = 0; r < ROUNDS; ++r) round(rng, r);
                    };
                };
                std::vector<decltype(worker(0))> workers;
                for (int t = 0; t < THREADS_PER_VCPU; ++t) workers.push_back(worker(v * THREADS_PER_VCPU + t));
                std::vector<thread*> threads;
                for (auto& w : workers) threads.push_back(spawn(w));
                for (thread* th : threads) {
                    ASSERT_NE(nullptr, th);
                    join(th);
                }
            }));
        }
    }
    EXPECT_EQ(0, violations.load());
    EXPECT_GT(busy.load(), 0);
    EXPECT_EQ(0u, rl.size());
}

}  // namespace
}  // namespace keltan::testing
