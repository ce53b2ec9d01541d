/*
 * Tests vCPUs, schedulers bound to one OS thread, and what passes between them: start and stop,
 * wake-ups, thread migration, release of unused stack pages and the idle thread's waits. Fixture
 * tests run inside a vCPU of their own, while plain tests start from an ordinary OS thread. Where
 * a sleeper is woken from another OS thread, its pointer travels through a promise and the test
 * polls for SLEEPING before it interrupts. ParkedVcpu serves as a live migration target, and
 * RecordingEngine replaces the master event engine to log what the idle thread asks for.
 */
#include "keltan/thread/vcpu.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "keltan/thread/null_engine.h"
#include "keltan/thread/semaphore.h"
#include "keltan/thread/thread.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan {
namespace {

using testing::join;
using testing::spawn;
using testing::VcpuTest;
using testing::VcpuThread;

// vcpu_init returns the new number of vCPUs and vcpu_fini the number left: with none before, 1 and
// then 0. The 1234 is a marker that shows errno stays untouched.
TEST(Vcpu, InitAndFiniCountVcpusAndRefuseMisuse) {
    const int before = get_vcpu_num();
    errno = 0;
    EXPECT_EQ(-1, vcpu_fini());
    EXPECT_EQ(ENOSYS, errno);
    errno = 0;
    EXPECT_EQ(-1, vcpu_init(4));
    EXPECT_EQ(EINVAL, errno);

    ASSERT_EQ(before + 1, vcpu_init());
    EXPECT_TRUE(is_master_event_engine_default());
    errno = 1234;
    EXPECT_EQ(-1, vcpu_init());  // already a vCPU: no errno
    EXPECT_EQ(1234, errno);
    EXPECT_EQ(before, vcpu_fini());
    EXPECT_EQ(nullptr, CURRENT);

    ASSERT_EQ(before + 1, vcpu_init());  // an OS thread may start again
    EXPECT_EQ(before, vcpu_fini());
}

// Publishes its vCPU and keeps it alive, idle, until released.
class ParkedVcpu {
public:
    ParkedVcpu()
        : os_thread_([this] {
              vcpu = CURRENT->vcpu;
              ready_.set_value();
              release_.wait_interruptible(1);
          }) {
        // Once this wait returns, vcpu is set and visible to the constructing thread.
        ready_.get_future().wait();
    }
    ~ParkedVcpu() {
        // The signal must come before the join, since the parked body ends only after its wait
        // returns.
        release_.signal(1);
        os_thread_.join();
    }

    vcpu_base* vcpu = nullptr;

private:
    std::promise<void> ready_;
    semaphore release_;
    // Declared last, so the members its body uses exist before the OS thread starts and outlive
    // it.
    VcpuThread os_thread_;
};

TEST(Vcpu, ThreadsWakeThreadsOfOtherVcpusAndPlainOsThreads) {
    // Two vCPUs ping-pong through semaphores; the main OS thread (no vCPU)
    // ends the game, so both wake-up paths through the standby queue run.
    semaphore ping, pong, stop;
    constexpr int kRounds = 200;
    std::atomic<int> pongs{0};
    VcpuThread a([&] {
        for (int i = 0; i < kRounds; ++i) {
            ping.signal(1);
            ASSERT_EQ(0, pong.wait_interruptible(1));
        }
    });
    VcpuThread b([&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(0, ping.wait_interruptible(1));
            pongs.fetch_add(1);
            pong.signal(1);
        }
        // b stays asleep after the last round until the main OS thread signals, which happens
        // after a has finished.
        ASSERT_EQ(0, stop.wait_interruptible(1));
    });
    a.join();
    stop.signal(1);
    b.join();
    EXPECT_EQ(kRounds, pongs.load());
}

TEST(Vcpu, InterruptFromAnotherOsThreadWakesASleeperInTheNullEngine) {
    std::promise<thread*> sleeping;
    int r = 0, e = 0;
    VcpuThread v([&] {
        sleeping.set_value(CURRENT);
        r = thread_usleep(-1);
        e = errno;
    });
    thread* th = sleeping.get_future().get();
    while (thread_stat(th) != SLEEPING) std::this_thread::yield();
    thread_interrupt(th, ECANCELED);
    v.join();
    EXPECT_EQ(-1, r);
    EXPECT_EQ(ECANCELED, e);
}

TEST(Vcpu, FiniWaitsForAThreadSleepingWithoutDeadline) {
    std::promise<thread*> sleeper;
    std::atomic<bool> sleeper_ended{false};
    std::atomic<bool> fini_returned{false};
    std::thread os_thread([&] {
        vcpu_init();
        auto f = [&] {
            sleeper.set_value(CURRENT);
            thread_usleep(-1);
            EXPECT_FALSE(fini_returned.load());
            sleeper_ended = true;
        };
        thread_create(
            [](void* arg) -> void* {
                (*static_cast<decltype(f)*>(arg))();
                return nullptr;
            },
            &f);
        // The new thread was only queued so far and first runs inside vcpu_fini. f lives on this
        // OS thread's stack, so fini must not return before the sleeper ends.
        vcpu_fini();
        fini_returned = true;
    });
    thread* th = sleeper.get_future().get();
    while (thread_stat(th) != SLEEPING) std::this_thread::yield();
    EXPECT_FALSE(fini_returned.load());
    thread_interrupt(th, EINTR);
    os_thread.join();
    EXPECT_TRUE(sleeper_ended.load());
}

using MigrateTest = VcpuTest;

TEST_F(MigrateTest, ThreadMovesItselfToAnotherVcpuAndItsOsThread) {
    ParkedVcpu target;
    vcpu_base* home = CURRENT->vcpu;
    pid_t before = 0, after = 0;
    vcpu_base* after_vcpu = nullptr;
    auto f = [&] {
        before = gettid();
        // The call returns on the target's OS thread, so the two lines after it run there; the
        // test reads the locals once join has returned.
        EXPECT_EQ(0, thread_migrate(CURRENT, target.vcpu));
        after = gettid();
        after_vcpu = CURRENT->vcpu;
    };
    thread* th = spawn(f);
    join(th);  // joining works across vCPUs
    EXPECT_EQ(gettid(), before);
    EXPECT_NE(before, after);
    EXPECT_EQ(target.vcpu, after_vcpu);
    EXPECT_EQ(home, CURRENT->vcpu);
}

TEST_F(MigrateTest, ReadyThreadIsMovedAndRunsOverThere) {
    ParkedVcpu target;
    // Starts as the test's own id, so the check fails if f does not run or runs on this OS thread.
    pid_t ran_on = gettid();
    auto f = [&] { ran_on = gettid(); };
    thread* th = spawn(f);
    EXPECT_EQ(0, thread_migrate(th, target.vcpu));
    join(th);
    EXPECT_NE(gettid(), ran_on);
}

TEST_F(MigrateTest, BadArgumentsAreRefused) {
    ParkedVcpu other;
    auto sleeper = [] { thread_usleep(-1); };
    thread* th = spawn(sleeper);
    thread_yield();
    struct Case {
        thread* th;
        vcpu_base* target;
        int result;
    };
    // A bare record that is never scheduled; vcpu and state are filled in to look like a READY
    // thread of the other vCPU.
    thread foreign{};
    foreign.vcpu = other.vcpu;
    foreign.state = READY;
    const Case cases[] = {
        {nullptr, other.vcpu, -1},    {th, nullptr, -1}, {th, other.vcpu, -1},  // not READY
        {&foreign, other.vcpu, -1},                                             // not ours
        {&foreign, CURRENT->vcpu, 0},  // our own vCPU: nothing happens
        {th, CURRENT->vcpu, 0},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(c.result, thread_migrate(c.th, c.target));
        if (c.result < 0) {
            EXPECT_EQ(EINVAL, errno);
        }
    }
    // Success for our own vCPU is a no-op even for a foreign thread: its vcpu field is unchanged.
    EXPECT_EQ(other.vcpu, foreign.vcpu);
    thread_interrupt(th, EINTR);
    join(th);
}

// Resident pages of [p, p + len).
size_t resident_pages(char* p, size_t len) {
    // mincore fills one byte per page, with bit 0 set for a resident page, and needs a
    // page-aligned p. A failing call also counts as 0.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec(len / page);
    if (mincore(p, len, vec.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char c : vec) n += c & 1;
    return n;
}

// A write every 512 bytes reaches each 4 KiB page of the used part. noinline gives buf a frame of
// its own, and volatile keeps the writes from being dropped.
[[gnu::noinline]] void use_stack(size_t bytes) {
    volatile char buf[65536];
    for (size_t i = 0; i < bytes && i < sizeof(buf); i += 512) buf[i] = 1;
}

using StackGcTest = VcpuTest;

TEST_F(StackGcTest, PagesBelowTheSavedStackPointerGoBack) {
    char* low = nullptr;
    size_t len = 0;
    auto f = [&] {
        use_stack(65536);
        thread_yield();  // the main thread releases our pages now
        EXPECT_EQ(0u, resident_pages(low, len));
        use_stack(65536);
        EXPECT_GT(resident_pages(low, len), 0u);
        EXPECT_EQ(0, stack_pages_gc(CURRENT));  // on itself: once off its stack
        EXPECT_EQ(0u, resident_pages(low, len));
    };
    thread* th = spawn(f);
    thread_yield();
    // Well inside what use_stack touched, well below the saved stack pointer.
    const uintptr_t sp = uintptr_t(th->stack_ptr);
    // Starting 60 KiB down and 48 KiB long, the range ends at least 12 KiB below the saved stack
    // pointer. f reads low and len after it resumes, so they must be set before join.
    low = reinterpret_cast<char*>((sp - 60 * 1024) & ~uintptr_t(4095));
    len = 12 * 4096;
    EXPECT_GT(resident_pages(low, len), 0u);
    EXPECT_EQ(0, stack_pages_gc(th));
    join(th);

    errno = 0;
    EXPECT_EQ(-1, stack_pages_gc(nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, stack_pages_gc(CURRENT));  // the OS thread's own stack is left alone
}

// Records the idle thread's waits. The first full-length wait interrupts
// `wake` instead of blocking, so a test can sleep until it happens.
class RecordingEngine : public NullEventEngine {
public:
    // 10 * 2^20 = 10485760 microseconds, about 10.5 seconds.
    static constexpr uint64_t kFullWait = 10u << 20;

    ~RecordingEngine() override {
        if (deleted) *deleted = true;
    }
    // Logs the requested time but blocks for at most 1 ms. The exchange clears wake, so one
    // setting sends one interrupt, and a later full-length wait takes the capped path.
    ssize_t wait_and_fire_events(uint64_t timeout_us) override {
        waits.push_back(timeout_us);
        if (timeout_us == kFullWait && wake) {
            thread_interrupt(std::exchange(wake, nullptr), EINTR);
            return 1;
        }
        return NullEventEngine::wait_and_fire_events(std::min<uint64_t>(timeout_us, 1000));
    }

    std::vector<uint64_t> waits;
    thread* wake = nullptr;
    bool* deleted = nullptr;
};

using IdleTest = VcpuTest;

TEST_F(IdleTest, IdleWaitsUntilTheNextDeadlineOrTenSecondsWithoutOne) {
    // On the heap because the reset below deletes it; the flag it points to must still be in scope
    // then.
    auto* engine = new RecordingEngine;
    bool deleted = false;
    engine->deleted = &deleted;
    CURRENT->vcpu->master_engine = engine;
    EXPECT_FALSE(is_master_event_engine_default());

    EXPECT_EQ(0, thread_usleep(50000));
    ASSERT_FALSE(engine->waits.empty());
    EXPECT_GT(engine->waits.front(), 0u);
    EXPECT_LE(engine->waits.front(), 50000u);

    // Without wake, nothing would end the endless sleep below.
    engine->wake = CURRENT;
    EXPECT_EQ(-1, thread_usleep(-1));  // a deadline of never counts as none
    EXPECT_EQ(EINTR, errno);
    EXPECT_EQ(RecordingEngine::kFullWait, engine->waits.back());

    reset_master_event_engine_default();
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(is_master_event_engine_default());
}

}  // namespace
}  // namespace keltan
