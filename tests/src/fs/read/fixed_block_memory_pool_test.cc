#include "src/fs/read/mem_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace ZelFileSystem {
namespace {

constexpr uint64_t BLOCK = 64 * 1024;
constexpr uint64_t NO_LIMIT = UINT64_MAX;

// Polls `done` until it holds: a loaded machine may be slow, but the result
// must come, and a wait that never ends fails by the test's time limit.
template <typename Pred>
void eventually(Pred done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(FixedBlockMemoryPoolTest, BuffersAreAlignedWholeAndReusedLastInFirstOut) {
    FixedBlockMemoryPool pool(BLOCK, NO_LIMIT, 8, 0);
    std::vector<void*> out = pool.allocate(3);
    ASSERT_EQ(3u, out.size());
    for (void* b : out) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % 4096);
        memset(b, 0xA5, BLOCK);  // the whole block is ours
    }
    EXPECT_EQ(3u, pool.used_blocks());
    pool.deallocate(out);
    EXPECT_EQ(0u, pool.used_blocks());
    EXPECT_EQ(3u, pool.free_blocks());
    std::vector<void*> again = pool.allocate(1);
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(out.back(), again[0]);  // the last one given back comes first
    EXPECT_EQ(2u, pool.free_blocks());
    pool.deallocate(again);
}

// A pool of buffers that are filled whole hands out new ones already mapped,
// so that their first fill takes no page fault.
TEST(FixedBlockMemoryPoolTest, ANewBufferOfAMappingPoolIsResidentBeforeItIsWritten) {
    constexpr uint64_t kLarge = 1 << 20;  // large enough to be a mapping of its own
    FixedBlockMemoryPool pool(kLarge, NO_LIMIT, 8, 0, true);
    std::vector<void*> out = pool.allocate(2);
    ASSERT_EQ(2u, out.size());
    const size_t pages = kLarge / size_t(sysconf(_SC_PAGESIZE));
    for (void* b : out) {
        std::vector<unsigned char> resident(pages);
        ASSERT_EQ(0, mincore(b, kLarge, resident.data()));
        for (size_t i = 0; i < pages; ++i) ASSERT_TRUE(resident[i] & 1) << "page " << i;
    }
    pool.deallocate(out);
}

TEST(FixedBlockMemoryPoolTest, TheLimitStopsUnforcedRequestsOnly) {
    FixedBlockMemoryPool pool(BLOCK, 4, 16, 0);
    std::vector<void*> first = pool.try_allocate(3, false);
    EXPECT_EQ(3u, first.size());
    std::vector<void*> cut = pool.try_allocate(5, false);  // only one left under the limit
    EXPECT_EQ(1u, cut.size());
    EXPECT_TRUE(pool.try_allocate(2, false).empty());
    EXPECT_DOUBLE_EQ(1.0, pool.get_usage_ratio());
    std::vector<void*> forced = pool.try_allocate(2, true);
    EXPECT_EQ(2u, forced.size());
    EXPECT_EQ(6u, pool.used_blocks());
    EXPECT_DOUBLE_EQ(1.5, pool.get_usage_ratio());
    std::vector<void*> all = pool.allocate(3);  // allocate is always forced
    EXPECT_EQ(3u, all.size());
    for (auto* v : {&first, &cut, &forced, &all}) pool.deallocate(*v);
    EXPECT_EQ(0u, pool.used_blocks());
    EXPECT_DOUBLE_EQ(0.0, pool.get_usage_ratio());
}

TEST(FixedBlockMemoryPoolTest, UsageRatioIsZeroWithoutALimit) {
    struct Case {
        uint64_t max_blocks;
        uint64_t out;
        double ratio;
    };
    const Case cases[] = {{0, 3, 0.0}, {NO_LIMIT, 3, 0.0}, {8, 2, 0.25}, {2, 3, 1.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_blocks);
        FixedBlockMemoryPool pool(BLOCK, c.max_blocks, 0, 0);
        std::vector<void*> out = pool.allocate(c.out);
        EXPECT_DOUBLE_EQ(c.ratio, pool.get_usage_ratio());
        pool.deallocate(out);
    }
}

TEST(FixedBlockMemoryPoolTest, TheFreeListKeepsAtMostItsCapAndFreesTheRest) {
    FixedBlockMemoryPool pool(BLOCK, NO_LIMIT, 2, 0);
    std::vector<void*> out = pool.allocate(5);
    std::vector<void*> keep = pool.allocate(1);
    pool.deallocate(out);  // ASan reports the three freed ones if they were lost
    EXPECT_EQ(2u, pool.free_blocks());
    EXPECT_EQ(1u, pool.used_blocks());
    // The kept ones are the first given back.
    std::vector<void*> again = pool.allocate(2);
    EXPECT_EQ(out[1], again[0]);
    EXPECT_EQ(out[0], again[1]);
    pool.deallocate(again);
    pool.deallocate(keep);
}

TEST(FixedBlockMemoryPoolTest, ThePurgeThreadFreesEveryIdleBufferOfAnInterval) {
    FixedBlockMemoryPool pool(BLOCK, NO_LIMIT, 100, 20);
    std::vector<void*> idle = pool.allocate(70);
    std::vector<void*> busy = pool.allocate(2);
    pool.deallocate(idle);
    eventually([&] { return pool.free_blocks() == 0; });
    EXPECT_EQ(2u, pool.used_blocks());  // buffers out are not touched
    // The pool goes on serving after a purge.
    std::vector<void*> more = pool.allocate(3);
    EXPECT_EQ(3u, more.size());
    pool.deallocate(more);
    pool.deallocate(busy);
}

// One purge pass after another, as the purge thread runs them once per
// interval: a buffer goes back only when nobody took it for a whole interval,
// so the buffers a running read stream takes and gives back stay mapped.
TEST(FixedBlockMemoryPoolTest, APurgeFreesOnlyTheBuffersNobodyTookSinceThePreviousOne) {
    FixedBlockMemoryPool pool(BLOCK, NO_LIMIT, 100, 0);
    std::vector<void*> first = pool.allocate(70);
    pool.deallocate(first);
    pool.purge_idle();  // they were out when this interval began
    EXPECT_EQ(70u, pool.free_blocks());
    pool.purge_idle();  // a whole interval idle: all go, in batches
    EXPECT_EQ(0u, pool.free_blocks());

    std::vector<void*> stream = pool.allocate(6);
    pool.deallocate(stream);
    pool.purge_idle();
    struct Step {
        uint64_t taken;  // taken and given back during the interval
        uint64_t left;   // idle buffers after the purge that ends it
    };
    const Step steps[] = {{2, 2}, {2, 2}, {1, 1}, {0, 0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.taken);
        std::vector<void*> again = pool.allocate(s.taken);
        for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(stream[stream.size() - 1 - i], again[i]);  // hot ones first
        pool.deallocate(std::vector<void*>(again.rbegin(), again.rend()));
        pool.purge_idle();
        EXPECT_EQ(s.left, pool.free_blocks());
    }
    EXPECT_EQ(0u, pool.used_blocks());
}

TEST(FixedBlockMemoryPoolTest, DestructionStopsTheWaitingPurgeThreadAndFreesIdleBuffers) {
    // An hour-long interval: the destructor must not wait for it.
    auto pool = std::make_unique<FixedBlockMemoryPool>(BLOCK, NO_LIMIT, 8, 3600 * 1000);
    pool->deallocate(pool->allocate(4));
    EXPECT_EQ(4u, pool->free_blocks());
    pool.reset();
}

TEST(FixedBlockMemoryPoolTest, ManyThreadsShareOnePoolAndEveryBufferComesBack) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 500;
    FixedBlockMemoryPool pool(4096, 16, 8, 1);  // a purge every millisecond races the callers
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&pool, t] {
            for (int r = 0; r < ROUNDS; ++r) {
                std::vector<void*> got = pool.try_allocate(1 + (t + r) % 4, (r % 3) == 0);
                for (void* b : got) memset(b, t, 4096);
                pool.deallocate(got);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0u, pool.used_blocks());
    EXPECT_LE(pool.free_blocks(), 8u);
}

}  // namespace
}  // namespace ZelFileSystem
