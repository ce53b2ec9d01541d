/*
 * Checks how the thread pool lends out, takes back and retires its workers. A task is started with
 * an entry function and an argument, and the control returned for it is used to join it if it was
 * created as joinable. Tasks note which keltan thread ran them, and comparing these pointers or
 * their stacks shows whether a worker was reused. Several tests yield after a join, since a worker
 * needs a turn of its own to return to the pool.
 */
#include "keltan/thread/thread_pool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "keltan/thread/thread_key.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan {
namespace {

using ThreadPoolTest = testing::VcpuTest;

// Serves as both argument and record of a task. The pool's worker writes to it, so it must live
// until the task is joined or seen to have run.
struct Task {
    int runs = 0;
    thread* ran_on = nullptr;
    uint64_t sleep_us = 0;

    static void* run(void* arg) {
        auto* task = static_cast<Task*>(arg);
        // A sleeping task keeps its worker busy, so tasks started right after it need others.
        if (task->sleep_us) thread_usleep(Timeout(task->sleep_us));
        task->ran_on = CURRENT;
        ++task->runs;
        return nullptr;
    }
};

TEST_F(ThreadPoolTest, SequentialTasksReuseOneWorker) {
    ThreadPoolBase pool(4, 64 << 10);
    std::set<thread*> workers;
    for (int i = 0; i < 5; ++i) {
        Task task;
        TPControl* control = pool.thread_create_ex(&Task::run, &task, true);
        ASSERT_NE(nullptr, control);
        // Runs the task to its end before the join, so the joiner finds a worker that is already
        // waiting for it.
        thread_yield_to(control->th);
        ASSERT_EQ(0, pool.join(control));
        thread_yield();  // a worker woken by its joiner returns itself to the pool
        EXPECT_EQ(1, task.runs);
        EXPECT_EQ(control->th, task.ran_on);
        workers.insert(task.ran_on);
    }
    EXPECT_EQ(1u, workers.size());
}

TEST_F(ThreadPoolTest, ConcurrentTasksGetWorkersOfTheirOwnAndAllComeBack) {
    ThreadPoolBase pool(2, 64 << 10);
    Task tasks[3];
    TPControl* controls[3];
    for (int i = 0; i < 3; ++i) {
        tasks[i].sleep_us = 1000;
        controls[i] = pool.thread_create_ex(&Task::run, &tasks[i], true);
        // No switch to a task can finish one before all three exist, as each sleeps first; that
        // forces a third worker beyond the capacity of 2.
        ASSERT_NE(nullptr, controls[i]);
    }
    std::set<thread*> workers;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, pool.join(controls[i]));
        EXPECT_EQ(1, tasks[i].runs);
        workers.insert(tasks[i].ran_on);
    }
    EXPECT_EQ(3u, workers.size());
    thread_yield();
    // Two are kept: the next two tasks reuse them.
    Task again[2];
    for (Task& t : again) controls[0] = pool.thread_create_ex(&Task::run, &t, false);
    // These tasks are not joinable, so the test polls their counters. It also keeps them alive
    // until both have run.
    testing::sleep_until([&] { return again[0].runs == 1 && again[1].runs == 1; });
    for (Task& t : again) EXPECT_TRUE(workers.count(t.ran_on));
}

TEST_F(ThreadPoolTest, AWorkerBeyondTheCapacityEndsAndLeavesItsStackToTheNext) {
    ThreadPoolBase pool(1, 64 << 10);
    auto burst_of_two = [&pool] {
        Task tasks[2];
        TPControl* controls[2];
        for (int i = 0; i < 2; ++i) {
            tasks[i].sleep_us = 1000;
            controls[i] = pool.thread_create_ex(&Task::run, &tasks[i], true);
        }
        // Collected as a set because either task may get either stack; only the pair of addresses
        // has to match between bursts.
        std::set<uintptr_t> stacks;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(0, pool.join(controls[i]));
            stacks.insert(uintptr_t(tasks[i].ran_on->stack_base));
        }
        // A worker that finished before its joiner came returns itself and,
        // beyond the capacity, ends: a few rounds of the run queue.
        for (int round = 0; round < 4; ++round) thread_yield();
        return stacks;
    };
    const std::set<uintptr_t> first = burst_of_two();
    // Both tasks slept at the same time, so they cannot have shared a stack.
    ASSERT_EQ(2u, first.size());
    // Only one worker was kept; the new second one runs on the stack that the
    // ended one gave back, although the default allocator is installed.
    EXPECT_EQ(first, burst_of_two());
}

TEST_F(ThreadPoolTest, JoiningAFinishedTaskReturnsAtOnceAndTheWorkerIsReused) {
    ThreadPoolBase pool(1, 64 << 10);
    Task first;
    TPControl* control = pool.thread_create_ex(&Task::run, &first, true);
    thread_yield_to(control->th);  // the task runs to its end and the worker waits for its joiner
    ASSERT_EQ(1, first.runs);
    ASSERT_EQ(0, pool.join(control));
    thread_yield();
    Task second;
    TPControl* next = pool.thread_create_ex(&Task::run, &second, true);
    // The control is reused along with its worker, so after a join it may already stand for
    // another task.
    EXPECT_EQ(control, next);
    ASSERT_EQ(0, pool.join(next));
    EXPECT_EQ(first.ran_on, second.ran_on);
}

TEST_F(ThreadPoolTest, JoinErrors) {
    ThreadPoolBase pool(1, 64 << 10);
    Task task;
    // Created as not joinable, so a join is refused even before the task has run.
    TPControl* control = pool.thread_create_ex(&Task::run, &task, false);
    errno = 0;
    EXPECT_EQ(-1, pool.join(control));
    EXPECT_EQ(EINVAL, errno);
    thread_yield_to(control->th);  // the task ends and the worker goes idle
    ASSERT_EQ(1, task.runs);
    // Set by hand so that the refusal below comes from the missing task and not from this flag.
    control->joinable = true;  // an idle worker has no task to join
    errno = 0;
    EXPECT_EQ(-1, pool.join(control));
    EXPECT_EQ(EINVAL, errno);
    // Undone before the pool is destroyed, so that it finds its idle worker as it left it.
    control->joinable = false;
}

TEST_F(ThreadPoolTest, BypassAndZeroCapacityRunPlainThreads) {
    ThreadPoolBase zero(0, 64 << 10);
    ThreadPoolBase pool(4, 64 << 10);
    // Each pair has one reason to skip pooling: the first a capacity of 0 without the bypass, the
    // second the bypass with a capacity of 4.
    for (auto [p, bypass] : {std::pair{&zero, false}, {&pool, true}}) {
        set_bypass_threadpool(bypass);
        EXPECT_EQ(bypass, __should_bypass_threadpool());
        Task a, b;
        TPControl* ca = p->thread_create_ex(&Task::run, &a, true);
        TPControl* cb = p->thread_create_ex(&Task::run, &b, true);
        ASSERT_TRUE(ca && cb);
        // The first task is not yet joined when the second is created, so both threads exist and
        // must differ.
        EXPECT_NE(ca->th, cb->th);
        EXPECT_EQ(0, p->join(ca));
        EXPECT_EQ(0, p->join(cb));
        EXPECT_EQ(1, a.runs);
        EXPECT_EQ(1, b.runs);
    }
    // The setting applies beyond these two pools, so it must not be left on for later tests.
    set_bypass_threadpool(false);
}

int values_destroyed = 0;

TEST_F(ThreadPoolTest, EachTaskStartsWithoutTheThreadLocalValuesOfThePrevious) {
    thread_key_t key;
    ASSERT_EQ(0, thread_key_create(&key, [](void*) { ++values_destroyed; }));
    ThreadPoolBase pool(1, 64 << 10);
    // Static, so that the setter can use it without a capture; only a lambda without captures
    // converts to the plain function pointer the pool takes.
    static int value;
    auto setter = [](void* k) -> void* {
        thread_setspecific(*static_cast<thread_key_t*>(k), &value);
        return nullptr;
    };
    values_destroyed = 0;
    pool.join(pool.thread_create_ex(setter, &key, true));
    // Checked with no yield after the join: the values are destroyed before the joiner goes on,
    // not when the worker later ends.
    EXPECT_EQ(1, values_destroyed);
    struct Probe {
        thread_key_t key;
        // Starts out non-null, so the nullptr expected below also proves that the probe ran.
        void* seen;
    } probe{key, &value};
    auto probe_task = [](void* p) -> void* {
        auto* pr = static_cast<Probe*>(p);
        pr->seen = thread_getspecific(pr->key);
        return nullptr;
    };
    pool.join(pool.thread_create_ex(probe_task, &probe, true));
    EXPECT_EQ(nullptr, probe.seen);
    thread_key_delete(key);
}

}  // namespace
}  // namespace keltan
