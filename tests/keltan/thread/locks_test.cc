/*
 * Drives the keltan mutexes, condition variable, rwlock, semaphore and timer through their
 * blocking, failing and hand-over paths. A test usually takes the lock itself, spawns keltan
 * threads that have to wait for it, and yields so that they reach their wait. It then unlocks,
 * signals, interrupts or lets a deadline pass, joins the threads and compares the results they
 * left in captured locals. Those locals are plain ints and strings because the spawned threads
 * take turns at keltan calls, and the joins come before the locals go out of scope.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "keltan/thread/condition_variable.h"
#include "keltan/thread/mutex.h"
#include "keltan/thread/rwlock.h"
#include "keltan/thread/semaphore.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/timer.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan {
namespace {

using testing::join;
using testing::spawn;

using MutexTest = testing::VcpuTest;

// The counter is spawned first, so each yield of the locker gives it a turn. It adds one only
// after its own thread_yield returns: three yields of the locker therefore resume it three times
// and bring yields to 3.
TEST_F(MutexTest, HeldMutexWithExpiredDeadlineFailsAfterTheYieldBudget) {
    mutex m(3);
    ASSERT_EQ(0, m.lock());
    int yields = 0;
    auto counter = [&] {
        for (int i = 0; i < 10; ++i, ++yields) thread_yield();
    };
    int r = 0, e = 0;
    auto locker = [&] {
        // A deadline of 0 has already expired, so the mutex may only yield, not sleep, before it
        // fails. errno is copied at once because later calls may overwrite it.
        r = m.lock(0);
        e = errno;
    };
    thread* tc = spawn(counter);
    thread* tl = spawn(locker);
    join(tl);
    EXPECT_EQ(-1, r);
    EXPECT_EQ(ETIMEDOUT, e);
    EXPECT_GE(yields, 3);  // it yielded its budget before giving up
    // The counter may still have rounds left, and it writes to yields by reference, so it has to
    // end before this scope does.
    join(tc);
    m.unlock();
}

// Tries unlock from three callers that do not own the mutex: nobody holds it, another keltan
// thread holds it, and an OS thread without a vCPU calls. The first two report EINVAL, the last
// leaves errno as it was.
TEST_F(MutexTest, UnlockChecksTheOwner) {
    mutex m;
    errno = 0;
    m.unlock();
    EXPECT_EQ(EINVAL, errno);

    ASSERT_EQ(0, m.lock());
    int e = 0;
    auto other = [&] {
        errno = 0;
        m.unlock();
        e = errno;
    };
    join(spawn(other));
    EXPECT_EQ(EINVAL, e);
    // The refused unlock must leave the ownership alone, or the real owner's unlock below would
    // fail.
    EXPECT_EQ(CURRENT, m.owner.load());
    m.unlock();
    EXPECT_EQ(nullptr, m.owner.load());

    // errno is separate in each OS thread, so it is cleared and read inside the lambda. e still
    // holds EINVAL from the check above, so the 0 below can only come from this thread.
    std::thread plain([&] {
        errno = 0;
        m.unlock();  // no vCPU: silently nothing
        e = errno;
    });
    plain.join();
    EXPECT_EQ(0, e);
}

TEST_F(MutexTest, UnlockHandsTheMutexToTheOldestWaiter) {
    // With a yield budget of 0 the waiters go to sleep on their first turn, which is why a single
    // thread_yield below is enough to queue both.
    mutex m(0);
    ASSERT_EQ(0, m.lock());
    std::string order;
    auto waiter = [&](char name) {
        // name is captured by copy because the parameter is gone once the factory returns; the
        // mutex and the string outlive both threads.
        return [&, name] {
            ASSERT_EQ(0, m.lock());
            EXPECT_EQ(CURRENT, m.owner.load());
            order += name;
            // Gives the other waiter a turn while this one holds the mutex. A lock that let it in
            // early would fail the owner check or mix up the order.
            thread_yield();
            m.unlock();
        };
    };
    auto a = waiter('a');
    auto b = waiter('b');
    thread* ta = spawn(a);
    thread* tb = spawn(b);
    thread_yield();  // both wait now
    m.unlock();
    EXPECT_EQ(ta, m.owner.load());  // handed over before ta even runs
    EXPECT_EQ(-1, m.try_lock());    // so a newcomer cannot overtake
    join(ta);
    join(tb);
    EXPECT_EQ("ab", order);
}

// Two waiters leave the queue without the mutex, one through its deadline of 2000 and one through
// an interrupt. Each must get -1 with its own errno, and neither may stay queued as a candidate
// for the hand-over.
TEST_F(MutexTest, TimedOutOrInterruptedWaiterDoesNotGetTheMutex) {
    mutex m(0);
    ASSERT_EQ(0, m.lock());
    int r1 = 0, e1 = 0, r2 = 0, e2 = 0;
    auto timed = [&] {
        r1 = m.lock(2000);
        e1 = errno;
    };
    auto interrupted = [&] {
        r2 = m.lock();
        e2 = errno;
    };
    thread* t1 = spawn(timed);
    thread* t2 = spawn(interrupted);
    // Both threads must be waiting before the interrupt is sent, since it is meant to end t2's
    // wait inside lock().
    thread_yield();
    thread_interrupt(t2, EINTR);
    join(t1);
    join(t2);
    EXPECT_EQ(-1, r1);
    EXPECT_EQ(ETIMEDOUT, e1);
    EXPECT_EQ(-1, r2);
    EXPECT_EQ(EINTR, e2);
    EXPECT_EQ(CURRENT, m.owner.load());
    // If one of the two were still queued, this unlock would make it the owner; nullptr shows that
    // the queue is empty.
    m.unlock();
    EXPECT_EQ(nullptr, m.owner.load());
}

TEST_F(MutexTest, RecursiveMutexNeedsAsManyUnlocksAsLocks) {
    recursive_mutex m;
    ASSERT_EQ(0, m.lock());
    // The owner may take it again even through try_lock, which brings the depth to 2. The first
    // unlock below leaves 1, so the waiter stays out for all 200 yields, and the second lets it
    // in.
    ASSERT_EQ(0, m.try_lock());
    bool got = false;
    auto waiter = [&] {
        ASSERT_EQ(0, m.lock());
        got = true;
        m.unlock();
    };
    thread* th = spawn(waiter);
    m.unlock();
    for (int i = 0; i < 200; ++i) thread_yield();
    EXPECT_FALSE(got);
    m.unlock();
    join(th);
    EXPECT_TRUE(got);
    // The waiter has released it as well, so this thread unlocks a mutex that it no longer owns.
    errno = 0;
    m.unlock();
    EXPECT_EQ(EINVAL, errno);
}

using ConditionTest = testing::VcpuTest;

TEST_F(ConditionTest, WaitReleasesTheLockAndTakesItBack) {
    mutex m;
    condition_variable cv;
    bool ready = false;
    auto notifier = [&] {
        ASSERT_EQ(0, m.lock());  // free only because the waiter sleeps
        ready = true;
        cv.resume_one();
        m.unlock();
    };
    // Taken before the notifier is spawned, so the notifier cannot set ready and notify until
    // wait() has released the mutex. That rules out a notification sent before anyone waits. The
    // loop rechecks ready, as a wake-up alone does not prove the condition.
    ASSERT_EQ(0, m.lock());
    thread* th = spawn(notifier);
    while (!ready) ASSERT_EQ(0, cv.wait(&m));
    EXPECT_EQ(CURRENT, m.owner.load());
    m.unlock();
    join(th);

    // The same wait with a spinlock, and with nobody to notify it, so only the deadline of 1000
    // ends it. The lock is held again after a failed wait too, which leaves the unlock to the
    // caller in both cases.
    spinlock s;
    s.lock();
    EXPECT_EQ(-1, cv.wait(&s, 1000));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_TRUE(s.is_locked());
    s.unlock();

    // The cast selects the mutex form of wait, which a bare nullptr would not name.
    EXPECT_EQ(-1, cv.wait(static_cast<mutex*>(nullptr)));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(ConditionTest, ResumeAllWakesEveryWaiter) {
    spinlock s;
    condition_variable cv;
    int woken = 0;
    auto waiter = [&] {
        s.lock();
        // wait() releases the spinlock, so the five threads can pass through lock() one after
        // another and all sleep together. woken is raised with the lock held again, and only for a
        // real wake-up.
        if (cv.wait(&s) == 0) ++woken;
        s.unlock();
    };
    // All copies are built before the first spawn, so the vector does not grow and move a callable
    // that a thread is using.
    std::vector<decltype(waiter)> ws(5, waiter);
    std::vector<thread*> ths;
    for (auto& w : ws) ths.push_back(spawn(w));
    thread_yield();
    EXPECT_EQ(5, cv.resume_all());
    for (thread* th : ths) join(th);
    EXPECT_EQ(5, woken);
}

using RwlockTest = testing::VcpuTest;

// A waiting writer holds back later readers, so a stream of readers cannot starve it. The yield
// after each spawn fixes the arrival order: writer first, then reader.
TEST_F(RwlockTest, ReaderQueuesBehindAWaitingWriter) {
    rwlock rw;
    std::string order;
    ASSERT_EQ(0, rw.lock(rwlock::RLOCK));
    auto writer = [&] {
        ASSERT_EQ(0, rw.lock(rwlock::WLOCK));
        order += "W";
        rw.unlock();
    };
    auto reader = [&] {
        ASSERT_EQ(0, rw.lock(rwlock::RLOCK));  // only readers hold it, yet it waits
        order += "R";
        rw.unlock();
    };
    thread* tw = spawn(writer);
    thread_yield();
    thread* tr = spawn(reader);
    thread_yield();
    // The writer is kept out by this thread's read lock, the reader by the writer ahead of it.
    EXPECT_EQ("", order);
    rw.unlock();
    join(tw);
    join(tr);
    EXPECT_EQ("WR", order);

    errno = 0;
    // A mode of 0 is neither of the two lock modes and is refused without waiting.
    EXPECT_EQ(-1, rw.lock(0));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(RwlockTest, WriterExcludesAndReadersShare) {
    rwlock rw;
    int readers_in = 0, max_readers = 0;
    auto reader = [&] {
        ASSERT_EQ(0, rw.lock(rwlock::RLOCK));
        // Each reader yields while it is inside, so the others can enter before it leaves. If
        // readers were let in one at a time, the peak would be 1 instead of 4.
        max_readers = std::max(max_readers, ++readers_in);
        thread_yield();
        --readers_in;
        rw.unlock();
    };
    ASSERT_EQ(0, rw.lock(rwlock::WLOCK));
    std::vector<decltype(reader)> rs(4, reader);
    std::vector<thread*> ths;
    for (auto& r : rs) ths.push_back(spawn(r));
    thread_yield();
    EXPECT_EQ(0, readers_in);
    rw.unlock();  // wakes all four readers at once
    for (thread* th : ths) join(th);
    EXPECT_EQ(4, max_readers);
}

// A failed wait must give back the inner mutex and the caller's wait_value,
// or the lock would stay blocked for everyone.
TEST_F(RwlockTest, FailedWaitReleasesWhatItTook) {
    rwlock rw;
    ASSERT_EQ(0, rw.lock(rwlock::WLOCK));
    struct Outcome {
        int r = 0, e = 0;
        uint64_t wait_value = 0;
    } timed, interrupted;
    constexpr uint64_t kCallersValue = 0x5000'0000'0000'0001;  // bit 12 and 13 clear, others set
    auto run = [&](Outcome& o, int mode, Timeout t) {
        // Runs on the spawned thread, so CURRENT is the waiter itself. rw.lock() may borrow this
        // field during the wait and has to put the old value back even when it fails.
        CURRENT->wait_value = kCallersValue;
        o.r = rw.lock(mode, t);
        o.e = errno;
        o.wait_value = CURRENT->wait_value;
    };
    auto a = [&] { run(timed, rwlock::RLOCK, 2000); };
    // The empty Timeout sets no short deadline, so it is the interrupt that ends this wait.
    auto b = [&] { run(interrupted, rwlock::WLOCK, {}); };
    thread* ta = spawn(a);
    thread* tb = spawn(b);
    thread_yield();
    thread_interrupt(tb, EINTR);
    join(ta);
    join(tb);
    EXPECT_EQ(-1, timed.r);
    EXPECT_EQ(ETIMEDOUT, timed.e);
    EXPECT_EQ(kCallersValue, timed.wait_value);
    EXPECT_EQ(-1, interrupted.r);
    EXPECT_EQ(EINTR, interrupted.e);
    EXPECT_EQ(kCallersValue, interrupted.wait_value);
    // This thread still holds the write lock here. Only what the two failed waiters took, the
    // inner mutex and their places in the queue, must be free again.
    EXPECT_EQ(nullptr, rw.mtx.owner.load());
    EXPECT_TRUE(rw.cvar.empty());

    rw.unlock();
    bool got = false;
    auto later = [&] {
        // A writer needs the lock entirely free, so leftovers of the failed waits would block it.
        // The deadline turns such a hang into a failed assertion.
        ASSERT_EQ(0, rw.lock(rwlock::WLOCK, 100000));
        got = true;
        rw.unlock();
    };
    join(spawn(later));
    EXPECT_TRUE(got);
    EXPECT_EQ(0, rw.state);
}

using SemaphoreTest = testing::VcpuTest;

// A callable that keeps both the arguments and the outcome of one wait. The tests read the outcome
// from the object they passed to spawn, so it must live until its thread is joined.
struct SemWaiter {
    semaphore& sem;
    uint64_t demand;
    Timeout timeout;
    // The waits tested here end with 0 or -1, so a result of 1 means that the thread is still
    // waiting.
    int result = 1;
    int error = 0;
    void operator()() {
        result = sem.wait_interruptible(demand, timeout);
        error = errno;
    }
};

TEST_F(SemaphoreTest, WaitersAreServedStrictlyInOrder) {
    semaphore sem(0);
    SemWaiter five{sem, 5, {}}, one{sem, 1, {}};
    thread* t5 = spawn(five);
    thread* t1 = spawn(one);
    thread_yield();
    sem.signal(1);  // the oldest demands 5: nobody is woken
    thread_yield();
    EXPECT_EQ(1, five.result);
    EXPECT_EQ(1, one.result);
    // The count goes from 1 to 5, which the oldest waiter takes whole. That leaves 0, so the
    // waiter for 1 sleeps on until the next signal.
    sem.signal(4);
    join(t5);
    EXPECT_EQ(0, five.result);
    thread_yield();
    EXPECT_EQ(1, one.result);  // still waiting
    EXPECT_EQ(0u, sem.count.load());
    sem.signal(1);
    join(t1);
    EXPECT_EQ(0, one.result);
}

TEST_F(SemaphoreTest, NewcomerWhoseDemandFitsTakesAtOnce) {
    semaphore sem(1);
    SemWaiter five{sem, 5, {}};
    thread* t5 = spawn(five);
    thread_yield();
    // The queue order binds only those who already sleep. The count is 1 and five needs 5, so a
    // caller asking for 1 takes it without waiting, even with a deadline of 0. A demand of 0 then
    // succeeds on an empty semaphore.
    EXPECT_EQ(0, sem.wait_interruptible(1, 0));
    EXPECT_EQ(0u, sem.count.load());
    EXPECT_EQ(0, sem.wait_interruptible(0));
    sem.signal(5);
    join(t5);
    EXPECT_EQ(0, five.result);
}

TEST_F(SemaphoreTest, TimedOutHeadPassesTheWakeUpOn) {
    semaphore sem(0);
    SemWaiter head{sem, 5, 100000}, next{sem, 2, {}};
    thread* th = spawn(head);
    thread* tn = spawn(next);
    thread_yield();
    sem.signal(3);  // fits `next`, but the head blocks it
    thread_yield();
    EXPECT_EQ(1, next.result);
    // No further signal comes, so next can only be woken by the head on its way out: of the 3
    // units it takes 2, and 1 is left.
    join(th);  // the head times out and hands the 3 units on
    EXPECT_EQ(-1, head.result);
    EXPECT_EQ(ETIMEDOUT, head.error);
    join(tn);
    EXPECT_EQ(0, next.result);
    EXPECT_EQ(1u, sem.count.load());

    // Its demand of 10 exceeds the 1 unit left, so it has to sleep until it is interrupted.
    SemWaiter interrupted{sem, 10, {}};
    thread* ti = spawn(interrupted);
    thread_yield();
    thread_interrupt(ti, EINTR);
    join(ti);
    EXPECT_EQ(-1, interrupted.result);
    EXPECT_EQ(EINTR, interrupted.error);
}

using TimerTest = testing::VcpuTest;

struct Ticks {
    int count = 0;
    // Returned by each callback and left at 0 in these tests, with which the repeating timer keeps
    // to its own interval.
    uint64_t next = 0;
    uint64_t tick() {
        ++count;
        return next;
    }
};

TEST_F(TimerTest, CallbackRunsEveryIntervalUntilDestroyed) {
    Ticks ticks;
    {
        Timer timer(1000, Timer::callback::make<&Ticks::tick>(&ticks));
        while (ticks.count < 3) thread_usleep(500);
        // tick() never sleeps, so whenever this thread runs, the timer's thread is between two
        // callbacks.
        EXPECT_TRUE(timer.waiting);
    }
    // Read after the destructor has returned; the sleep below covers three more intervals of 1000.
    const int at_destruction = ticks.count;
    thread_usleep(3000);
    EXPECT_EQ(at_destruction, ticks.count);  // no callback after the destructor
}

TEST_F(TimerTest, OneShotTimerAndRestartRequest) {
    Ticks ticks;
    {
        // The last argument turns repetition off, so the timer's thread ends after one callback.
        // Its state is polled while the Timer is still in scope.
        Timer timer(1000, Timer::callback::make<&Ticks::tick>(&ticks), false);
        while (thread_stat(timer.th) != DONE) thread_usleep(500);
        EXPECT_EQ(1, ticks.count);
    }
    {
        // A restart wakes the timer without a callback and waits the reset interval.
        Timer timer(60'000'000, Timer::callback::make<&Ticks::tick>(&ticks));
        // Set before the interrupt because the timer may read it as soon as it wakes. The first
        // interval is so long that the count starts to move only through this restart.
        timer.reset_timeout = 1000;
        thread_interrupt(timer.th, EAGAIN);
        while (ticks.count < 2) thread_usleep(500);
        EXPECT_EQ(2, ticks.count);
    }
}

}  // namespace
}  // namespace keltan
