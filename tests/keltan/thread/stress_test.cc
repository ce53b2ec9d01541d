// Many keltan threads on several vCPUs hammer the locks; invariants are
// checked inside every critical section.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "keltan/thread/condition_variable.h"
#include "keltan/thread/mutex.h"
#include "keltan/thread/rwlock.h"
#include "keltan/thread/semaphore.h"
#include "keltan/thread/thread.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan {
namespace {

// 4 vCPUs with 64 threads each make 256 workers, and 40 rounds each make 10240 passes through
// every section.
constexpr int kVcpus = 4;
constexpr int kThreadsPerVcpu = 64;
constexpr int kRounds = 40;
constexpr uint64_t kUnits = 8;
// Long enough never to expire unless a wake-up was lost.
constexpr uint64_t kLostWakeUp = 10'000'000;

// Everything the workers share. Plain fields are touched only under the mutex declared with them;
// the atomic counters are also changed where several threads may be inside at once. Broken
// invariants and failed calls are only counted, and the test compares both totals with 0 at the
// end.
struct Shared {
    mutex m;
    int64_t counter = 0;
    int in_mutex = 0;

    rwlock rw;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};

    semaphore sem{kUnits};
    std::atomic<int64_t> units_taken{0};

    mutex queue_mutex;
    condition_variable queue_cv;
    int64_t tokens = 0;

    std::atomic<int> violations{0};
    std::atomic<int> failures{0};

    void check(bool ok) {
        if (!ok) violations.fetch_add(1);
    }
    void expect_ok(int r) {
        if (r != 0) failures.fetch_add(1);
    }

    void mutex_section() {
        expect_ok(m.lock());
        // Needs no atomic: the mutex guards in_mutex, and any value other than 1 means that a
        // second thread is inside.
        check(++in_mutex == 1);
        ++counter;
        if (counter % 3 == 0) thread_yield();  // let others pile up behind us
        check(--in_mutex == 0);
        m.unlock();
    }

    void rwlock_section(bool write) {
        expect_ok(rw.lock(write ? rwlock::WLOCK : rwlock::RLOCK, kLostWakeUp));
        if (write) {
            // fetch_add returns the value from before, so a lone writer sees 0.
            check(writers.fetch_add(1) == 0 && readers.load() == 0);
            thread_yield();
            writers.fetch_sub(1);
        } else {
            // A reader counts itself before it looks for writers, so if both were let in together,
            // at least one of them would notice the other.
            readers.fetch_add(1);
            check(writers.load() == 0);
            thread_yield();
            readers.fetch_sub(1);
        }
        // The counters are lowered before the lock is released; otherwise the next holder could
        // see a thread that has already left and report a false violation.
        rw.unlock();
    }

    void semaphore_section(uint64_t n) {
        expect_ok(sem.wait_interruptible(n, kLostWakeUp));
        // Adds n because fetch_add returns the old value. With 5 units out, taking 3 gives 8 and
        // passes; with 6 out it would give 9 and count as a violation.
        check(units_taken.fetch_add(n) + int64_t(n) <= int64_t(kUnits));
        thread_yield();
        // Lowered before the signal, since a waiter woken by it adds its own units at once.
        units_taken.fetch_sub(n);
        sem.signal(n);
    }

    void produce() {
        expect_ok(queue_mutex.lock());
        // The token is added under the same mutex that consumers hold while they test for it, so
        // none can miss it between its test and its wait.
        ++tokens;
        queue_cv.resume_one();
        queue_mutex.unlock();
    }

    void consume() {
        expect_ok(queue_mutex.lock());
        // A woken consumer has to look again: another one may have taken the token before it got
        // the mutex back.
        while (tokens == 0) {
            if (queue_cv.wait(&queue_mutex, kLostWakeUp) != 0) {
                failures.fetch_add(1);
                break;
            }
        }
        check(tokens > 0);
        --tokens;
        queue_mutex.unlock();
    }
};

struct Worker {
    Shared* shared;
    int id;

    void operator()() const {
        for (int round = 0; round < kRounds; ++round) {
            shared->mutex_section();
            // Each thread writes in 5 of its 40 rounds and reads in the others. The demand on the
            // semaphore runs from 1 to 3 units: id 5 in round 3 has the sum 8, so it writes and
            // then takes 3.
            shared->rwlock_section((id + round) % 8 == 0);
            shared->semaphore_section(1 + uint64_t(id + round) % 3);
            // Half the threads produce, half consume, the same number of tokens.
            if (id % 2) {
                shared->produce();
            } else {
                shared->consume();
            }
        }
    }
};

TEST(LockStress, ManyThreadsOnSeveralVcpusKeepTheInvariants) {
    Shared shared;
    std::vector<std::unique_ptr<testing::VcpuThread>> vcpus;
    for (int v = 0; v < kVcpus; ++v) {
        vcpus.push_back(std::make_unique<testing::VcpuThread>([&shared, v] {
            std::vector<Worker> workers;
            // Ids run from 0 to 255 without repeats; vCPU 1 starts at 64. The vector is filled
            // before the first spawn, as growing it would move workers that are already running.
            for (int i = 0; i < kThreadsPerVcpu; ++i) workers.push_back({&shared, v * kThreadsPerVcpu + i});
            std::vector<thread*> threads;
            for (auto& w : workers) threads.push_back(testing::spawn(w));
            for (thread* th : threads) {
                ASSERT_NE(nullptr, th);
                testing::join(th);
            }
        }));
    }
    // The plain fields below may be read only once every vCPU has finished.
    for (auto& v : vcpus) v->join();

    EXPECT_EQ(0, shared.violations.load());
    EXPECT_EQ(0, shared.failures.load());
    EXPECT_EQ(int64_t(kVcpus) * kThreadsPerVcpu * kRounds, shared.counter);
    // 128 producers and 128 consumers move 5120 tokens each way.
    EXPECT_EQ(0, shared.tokens);
    EXPECT_EQ(kUnits, shared.sem.count.load());
    EXPECT_EQ(0, shared.rw.state);
    EXPECT_EQ(nullptr, shared.m.owner.load());
}

}  // namespace
}  // namespace keltan
