/*
 * Checks the pool that keeps freed keltan stacks per OS thread and hands them out again. Trimming
 * returns the number of bytes it released, so a trim down to 0 both empties the pool and tells the
 * tests how much it held. Callers pass the size again when they give a stack back, and that size
 * picks the class it is filed under.
 */
#include "keltan/thread/stack_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "keltan/thread/thread.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan {
namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Each test starts and ends with an empty pool of this OS thread.
class StackPoolTest : public ::testing::Test {
protected:
    void SetUp() override { pooled_stack_trim_current_vcpu(0); }
    void TearDown() override {
        pooled_stack_trim_current_vcpu(0);
        // One test lowers the threshold to 24 KiB, so the 1 GiB is put back for the next.
        pooled_stack_trim_threshold(GiB);
    }
};

TEST_F(StackPoolTest, RequestsLandInThePowerOfTwoClassAtOrAboveThem) {
    struct Case {
        size_t request;
        size_t pooled;  // bytes the pool holds once the stack is back
    };
    // Requests are rounded up to a power of two, at least 4 KiB: 5 KiB is pooled as 8 KiB and 1
    // byte as 4 KiB. Classes go up to 64 MiB; larger stacks bypass the pool, so 0 bytes are left
    // to trim. 4 GiB is 2^32, which would turn into 0 if the size were cut to 32 bits.
    for (const Case& c : {Case{4 * KiB, 4 * KiB},
                          {5 * KiB, 8 * KiB},
                          {1, 4 * KiB},
                          {8 * MiB, 8 * MiB},
                          {64 * MiB, 64 * MiB},
                          {128 * MiB, 0},
                          {size_t(4) << 30, 0}}) {
        void* stack = pooled_stack_alloc(nullptr, c.request);
        if (c.request > UINT32_MAX && !stack) continue;  // no room for it on this machine
        ASSERT_NE(nullptr, stack) << c.request;
        pooled_stack_dealloc(nullptr, stack, c.request);
        EXPECT_EQ(c.pooled, pooled_stack_trim_current_vcpu(0)) << c.request;
    }
}

TEST_F(StackPoolTest, AFreedStackIsHandedOutAgainLastInFirstOut) {
    void* a = pooled_stack_alloc(nullptr, 64 * KiB);
    void* b = pooled_stack_alloc(nullptr, 64 * KiB);
    pooled_stack_dealloc(nullptr, a, 64 * KiB);
    pooled_stack_dealloc(nullptr, b, 64 * KiB);
    // b was freed last and comes out first. 60 KiB rounds up to the 64 KiB class, so a differing
    // request size does not matter.
    EXPECT_EQ(b, pooled_stack_alloc(nullptr, 60 * KiB));  // same class
    EXPECT_EQ(a, pooled_stack_alloc(nullptr, 64 * KiB));
    pooled_stack_dealloc(nullptr, a, 64 * KiB);
    pooled_stack_dealloc(nullptr, b, 60 * KiB);
}

TEST_F(StackPoolTest, AStackThatWouldReachTheThresholdIsReleased) {
    EXPECT_EQ(24 * KiB, pooled_stack_trim_threshold(24 * KiB));
    void* stacks[3];
    // All three are taken before any is returned; otherwise one stack would go round and the pool
    // would never hold more than 8 KiB.
    for (void*& s : stacks) s = pooled_stack_alloc(nullptr, 8 * KiB);
    for (void* s : stacks) pooled_stack_dealloc(nullptr, s, 8 * KiB);
    EXPECT_EQ(16 * KiB, pooled_stack_trim_current_vcpu(0));  // the third would have made 24 KiB
}

TEST_F(StackPoolTest, TrimReleasesOneStackPerClassInTurnDownToWhatIsKept) {
    // The pool will hold 4 + 4 + 1024 = 1032 KiB. Trimming to 8 KiB takes 4 KiB, then 1 MiB, and
    // stops at the 4 KiB left. A target of 4 KiB is then already met, and 0 releases the rest.
    void* small[2] = {pooled_stack_alloc(nullptr, 4 * KiB), pooled_stack_alloc(nullptr, 4 * KiB)};
    void* large = pooled_stack_alloc(nullptr, 1 * MiB);
    for (void* s : small) pooled_stack_dealloc(nullptr, s, 4 * KiB);
    pooled_stack_dealloc(nullptr, large, 1 * MiB);
    // One 4 KiB stack, then the 1 MiB one: the first visit of each class.
    EXPECT_EQ(4 * KiB + 1 * MiB, pooled_stack_trim_current_vcpu(8 * KiB));
    EXPECT_EQ(0u, pooled_stack_trim_current_vcpu(4 * KiB));
    EXPECT_EQ(4 * KiB, pooled_stack_trim_current_vcpu(0));
}

TEST_F(StackPoolTest, ThreadsCreatedThroughTheHooksReuseTheirStacks) {
    ASSERT_GT(vcpu_init(), 0);
    set_keltan_thread_stack_allocator({nullptr, &pooled_stack_alloc}, {nullptr, &pooled_stack_dealloc});
    int runs = 0;
    auto body = [&] { ++runs; };
    char* first_stack = nullptr;
    for (int i = 0; i < 3; ++i) {
        thread* th = testing::spawn(body);
        ASSERT_NE(nullptr, th);
        // Read before the join, while the thread still exists. Each thread is joined before the
        // next is spawned, so its stack is back in the pool in time to be reused.
        if (i == 0) first_stack = th->stack_base;
        EXPECT_EQ(first_stack, th->stack_base);
        testing::join(th);
    }
    EXPECT_EQ(3, runs);
    ASSERT_GE(vcpu_fini(), 0);
    // The default pair is put back so that later tests in this process do not get pooled stacks.
    set_keltan_thread_stack_allocator({nullptr, &default_keltan_thread_stack_alloc},
                                      {nullptr, &default_keltan_thread_stack_dealloc});
}

TEST_F(StackPoolTest, PooledStacksAreReleasedWhenTheirOsThreadEnds) {
    // Under the leak checker a stack left in the ended thread's pool fails the run.
    std::thread os_thread(
        [] { pooled_stack_dealloc(nullptr, pooled_stack_alloc(nullptr, 16 * KiB), 16 * KiB); });
    // By the time join() returns, the OS thread has ended, and its pool with it.
    os_thread.join();
}

}  // namespace
}  // namespace keltan
