/*
 * Checks the cooperative thread API from within a thread of a vCPU, mainly by spawning small
 * callables and watching when they run. A spawned thread gets its turn when the test thread
 * yields, sleeps or joins, so tests can assert exact interleavings and share plain locals without
 * locks. Callables are passed by address and must outlive their threads, which is why tests wait
 * for a thread's end before its locals go away. Results come back through the join value or
 * captured variables.
 */
#include "keltan/thread/thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "keltan/thread/vcpu.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan {
namespace {

using testing::join;
using testing::spawn;

using ThreadTest = testing::VcpuTest;

TEST_F(ThreadTest, CreatedThreadsRunInOrderAndReturnTheirValue) {
    std::string trace;
    auto a = [&] {
        trace += "a";
        thread_yield();
        trace += "A";
    };
    auto b = [&] {
        trace += "b";
        thread_yield();
        trace += "B";
    };
    thread* ta = spawn(a);
    thread* tb = spawn(b);
    ASSERT_TRUE(ta && tb);
    EXPECT_EQ(READY, thread_stat(ta));
    EXPECT_EQ("", trace);  // creation does not run the thread
    // Joining a blocks the test thread, so a appends "a" and yields to b, b appends "b" and yields
    // back, and the second halves follow in the same order.
    join(ta);
    join(tb);
    EXPECT_EQ("abAB", trace);

    // The lambda adds 1 to its argument, so null comes back as address 1: the argument arrived and
    // the return value reached the joiner.
    thread* th = thread_create([](void* arg) -> void* { return static_cast<char*>(arg) + 1; }, nullptr, 0, 0,
                               THREAD_JOINABLE);
    ASSERT_NE(nullptr, th);
    EXPECT_EQ(reinterpret_cast<void*>(1), join(th));

    th = thread_create([](void*) -> void* { thread_exit(reinterpret_cast<void*>(7)); }, nullptr, 0, 0,
                       THREAD_JOINABLE);
    EXPECT_EQ(reinterpret_cast<void*>(7), join(th));
}

struct CreateCase {
    uint64_t stack_size;
    uint32_t reserved;
    uint64_t options;
    uint64_t expected_stack;  // 0 = creation fails with EINVAL
};

// The reserved space may take up to half of the stack: 4 MiB of the default 8 MiB passes, while
// 32769 of 65536 bytes is one over the limit. Rounding works in 4096-byte pages, so 100000 becomes
// 25 pages, or 102400.
TEST_F(ThreadTest, CreationChecksItsArgumentsAndSizesTheStack) {
    const CreateCase cases[] = {
        {0, 0, 0, 8u << 20},         // default size
        {0, 4u << 20, 0, 8u << 20},  // 4 MiB reserved fits the default stack
        {0, 5u << 20, 0, 0},         // 5 MiB does not
        {65536, 32769, 0, 0},        // more than half of the given size
        {1024, 0, 0, 16384},         // below the minimum: raised to it
        {100000, 0, 0, 102400},      // rounded up to whole pages
        {65536, 0, 4, 0},            // unknown option bit
        {65536, 0, THREAD_MIGRATABLE, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stack_size << "/" << c.reserved << "/" << c.options);
        errno = 0;
        thread* th = thread_create([](void*) -> void* { return nullptr; }, nullptr, c.stack_size, c.reserved,
                                   c.options | THREAD_JOINABLE);
        if (c.expected_stack == 0) {
            EXPECT_EQ(nullptr, th);
            EXPECT_EQ(EINVAL, errno);
            continue;
        }
        ASSERT_NE(nullptr, th);
        EXPECT_EQ(c.expected_stack, th->stack_size);
        EXPECT_EQ(c.options | THREAD_JOINABLE, th->flags);
        EXPECT_EQ(0u, uintptr_t(th) % 64);
        // The thread record sits inside its own stack memory, so its end must not pass the top of
        // the stack.
        EXPECT_LE(reinterpret_cast<char*>(th) + sizeof(thread), th->stack_base + th->stack_size);
        join(th);
    }
}

// A plain TEST without the fixture, because ENOSYS comes back only on an OS thread that is not a
// vCPU.
TEST(ThreadWithoutVcpu, CreateAndSleepFailWithEnosys) {
    errno = 0;
    EXPECT_EQ(nullptr, thread_create([](void*) -> void* { return nullptr; }, nullptr));
    EXPECT_EQ(ENOSYS, errno);
    errno = 0;
    EXPECT_EQ(-1, thread_usleep(1000));
    EXPECT_EQ(ENOSYS, errno);
}

TEST_F(ThreadTest, ReservedSpaceBelowTheRecordCarriesTheCreatorsData) {
    constexpr uint32_t kReserved = 96;
    thread* th = thread_create(
        [](void*) -> void* {
            return *reinterpret_cast<void**>(reinterpret_cast<char*>(CURRENT) - kReserved);
        },
        nullptr, 0, kReserved, THREAD_JOINABLE);
    ASSERT_NE(nullptr, th);
    // Writing after creation is in time because the new thread has not run yet; it reads the slot
    // when join gives up the CPU.
    int marker;
    *reinterpret_cast<void**>(reinterpret_cast<char*>(th) - kReserved) = &marker;
    EXPECT_EQ(&marker, join(th));
}

TEST_F(ThreadTest, InterruptOfAReadyThreadIsTheResultOfItsYield) {
    int result = 0;
    auto f = [&] { result = thread_yield(); };
    thread* th = spawn(f);
    thread_yield();  // th runs and yields back, READY again
    thread_interrupt(th, EINTR);
    thread_interrupt(th, ECANCELED);  // the first one stays
    join(th);
    EXPECT_EQ(EINTR, result);
}

TEST_F(ThreadTest, SleepEndsAtTheDeadlineOrWithTheInterruptersError) {
    const uint64_t start = __update_now();
    EXPECT_EQ(0, thread_usleep(2000));
    EXPECT_GE(__update_now(), start + 2000);

    int r = 0, e = 0;
    auto sleeper = [&] {
        r = thread_usleep(-1);
        e = errno;
    };
    thread* th = spawn(sleeper);
    thread_yield();
    EXPECT_EQ(SLEEPING, thread_stat(th));
    thread_interrupt(th, ECANCELED);
    join(th);
    EXPECT_EQ(-1, r);
    EXPECT_EQ(ECANCELED, e);
}

TEST_F(ThreadTest, ExpiredDeadlineOnlyYields) {
    // r starts at 1 so that the 0 checked below must come from thread_usleep. The second spawn is
    // interrupted while READY, which turns the same zero-length sleep into -1 with EINTR.
    int r = 1, e = 0;
    auto f = [&] {
        r = thread_usleep(0);
        e = errno;
    };
    thread* th = spawn(f);
    thread_yield();
    EXPECT_EQ(READY, thread_stat(th));  // it yielded instead of sleeping
    join(th);
    EXPECT_EQ(0, r);

    th = spawn(f);
    thread_yield();
    thread_interrupt(th, EINTR);
    join(th);
    EXPECT_EQ(-1, r);
    EXPECT_EQ(EINTR, e);
}

// Shutdown is lasting: it interrupts the sleep in progress and also makes the next one fail.
// Without the cap on the second endless sleep, nothing would wake the thread and join would hang.
TEST_F(ThreadTest, SleepsOfAThreadBeingShutDownEndWithEperm) {
    int first = 0, first_errno = 0, second = 0, second_errno = 0;
    auto f = [&] {
        first = thread_usleep(-1);  // woken by thread_shutdown
        first_errno = errno;
        second = thread_usleep(-1);  // capped at 10 ms
        second_errno = errno;
    };
    thread* th = spawn(f);
    thread_yield();
    EXPECT_EQ(0, thread_shutdown(th));
    join(th);
    EXPECT_EQ(-1, first);
    EXPECT_EQ(EPERM, first_errno);
    EXPECT_EQ(-1, second);
    EXPECT_EQ(EPERM, second_errno);

    errno = 0;
    EXPECT_EQ(-1, thread_shutdown(nullptr));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(ThreadTest, YieldToRunsTheTargetNext) {
    std::string trace;
    auto a = [&] { trace += "a"; };
    auto b = [&] { trace += "b"; };
    thread* ta = spawn(a);
    thread* tb = spawn(b);
    // Yielding to oneself succeeds without letting ta run, or the trace below would already hold
    // an "a".
    EXPECT_EQ(0, thread_yield_to(CURRENT));
    EXPECT_EQ(0, thread_yield_to(tb));
    EXPECT_EQ("b", trace);  // tb ran before ta, then handed back to us
    join(ta);
    join(tb);
    EXPECT_EQ("ba", trace);
}

TEST_F(ThreadTest, YieldToRejectsSleepingThreadsAndThreadsOfOtherVcpus) {
    auto sleeper = [] { thread_usleep(-1); };
    thread* th = spawn(sleeper);
    thread_yield();
    errno = 0;
    EXPECT_EQ(-1, thread_yield_to(th));
    EXPECT_EQ(EINVAL, errno);
    thread_interrupt(th, EINTR);
    join(th);

    // A READY thread of another vCPU, kept READY while its OS thread blocks.
    std::promise<thread*> created;
    // created hands the pointer over, and checked holds the other OS thread in a blocking wait, so
    // its scheduler cannot run or free the thread during the test.
    std::promise<void> checked;
    std::thread other([&] {
        vcpu_init();
        auto nothing = [] {};
        thread* foreign = spawn(nothing);
        created.set_value(foreign);
        checked.get_future().wait();
        join(foreign);
        vcpu_fini();
    });
    errno = 0;
    EXPECT_EQ(-1, thread_yield_to(created.get_future().get()));
    EXPECT_EQ(EINVAL, errno);
    checked.set_value();
    other.join();
}

TEST_F(ThreadTest, JoinNeedsJoinableThreads) {
    bool ran = false;
    auto f = [&] { ran = true; };
    // Created without THREAD_JOINABLE, so join is refused with ENOSYS. The yield below must run
    // the thread to its end while f is still in scope, and th must not be used afterwards.
    thread* th = thread_create(
        [](void* arg) -> void* {
            (*static_cast<decltype(f)*>(arg))();
            return nullptr;
        },
        &f);
    errno = 0;
    EXPECT_EQ(nullptr, thread_join(reinterpret_cast<join_handle*>(th)));
    EXPECT_EQ(ENOSYS, errno);
    thread_yield();  // it ends and frees itself
    EXPECT_TRUE(ran);
}

TEST_F(ThreadTest, CreateJoinManyBeyondTheOnStackHandles) {
    int count = 0;
    const auto body = [](void* arg) -> void* {
        ++*static_cast<int*>(arg);
        return nullptr;
    };
    // Zero threads is a valid request that runs nothing; otherwise the final count would exceed
    // 40.
    EXPECT_EQ(0u, threads_create_join(0, body, &count));
    EXPECT_EQ(40u, threads_create_join(40, body, &count, 65536));
    EXPECT_EQ(40, count);
}

TEST_F(ThreadTest, DeferredSleepRunsTheActionOffTheSleepersStack) {
    struct Probe {
        thread* sleeper;
        uint16_t state_seen = 0;
        thread* ran_on = nullptr;
    };
    // The action wakes the sleeper, so no deadline can pass before it runs.
    const auto action = [](void* arg) {
        auto* p = static_cast<Probe*>(arg);
        // SLEEPING here means the sleeper's state was set before the action ran, so the interrupt
        // finds a thread it can wake.
        p->state_seen = p->sleeper->state;
        p->ran_on = CURRENT;
        thread_interrupt(p->sleeper, EINTR);
    };
    // The caller is the only ready thread: the action gets a thread of its own.
    Probe alone{CURRENT};
    EXPECT_EQ(-1, thread_usleep_defer(-1, action, &alone));
    EXPECT_EQ(EINTR, errno);
    EXPECT_EQ(SLEEPING, alone.state_seen);
    EXPECT_NE(nullptr, alone.ran_on);
    EXPECT_NE(CURRENT, alone.ran_on);

    // Another thread is ready: the action runs on its stack, never the idle thread's.
    auto other = [] { thread_yield(); };
    thread* th = spawn(other);
    Probe busy{CURRENT};
    EXPECT_EQ(-1, thread_usleep_defer(-1, action, &busy));
    EXPECT_EQ(SLEEPING, busy.state_seen);
    EXPECT_EQ(th, busy.ran_on);
    join(th);
}

TEST_F(ThreadTest, StackfulMemoryComesFromTheStackBottomInLifoOrder) {
    auto f = [] {
        char* low = CURRENT->stack_low;
        void* a = stackful_malloc(100);
        void* b = stackful_malloc(20);
        EXPECT_EQ(low, a);
        EXPECT_EQ(low + 108, b);
        // Freeing the first block also gives up the later one, as stack_low falls back to where it
        // stood before both allocations.
        stackful_free(a);
        EXPECT_EQ(low, CURRENT->stack_low);
    };
    join(spawn(f));
}

}  // namespace
}  // namespace keltan
