// Executors: results and errno back to keltan threads and plain OS threads,
// many callers at once, and stopping with tasks still queued.

#include "keltan/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "keltan/init.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan {
namespace {

// ASan clears the shadow of a pooled 8 MiB worker stack at each reuse, and
// ThreadSanitizer builds a large record for each worker thread made beyond a
// pool's capacity: fewer calls keep CI time.
#if defined(__SANITIZE_ADDRESS__)
constexpr int PERFORMS_PER_CALLER = 1000;
#elif defined(__SANITIZE_THREAD__)
constexpr int PERFORMS_PER_CALLER = 100;
#else
constexpr int PERFORMS_PER_CALLER = 10000;
#endif
// Runs body on a new OS thread that has started the runtime with epoll.
template <typename F>
std::thread runtime_thread(F body) {
    return std::thread([body] {
        ASSERT_EQ(init(INIT_EVENT_EPOLL, 0, {}), 0);
        body();
        EXPECT_EQ(fini(), 0);
    });
}

// The callable's errno for call i: every third call fails with EIO.
int expected_errno(int i) {
    return i % 3 == 0 ? EIO : 0;
}

TEST(ExecutorTest, ManyKeltanCallersOnTwoExecutorsGetTheirOwnResultAndErrno) {
    constexpr int OS_THREADS = 8;
    constexpr int KELTAN_PER_OS_THREAD = 16;
    Executor executors[2];
    std::atomic<int> wrong{0};
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < OS_THREADS; ++t) {
        callers.push_back(runtime_thread([&, t] {
            struct Caller {
                Executor* executors;
                std::atomic<int>* wrong;
                std::atomic<int>* done;
                int id;
                void operator()() {
                    for (int i = 0; i < PERFORMS_PER_CALLER; ++i) {
                        const long value = long(id) * 1'000'000 + i;
                        const thread* caller = CURRENT;
                        const long r = executors[(id + i) % 2].perform([value, i, caller] {
                            // The task runs on the executor, never on the caller.
                            errno = CURRENT == caller ? EINVAL : expected_errno(i);
                            return value * 2;
                        });
                        if (r != value * 2 || errno != expected_errno(i)) wrong->fetch_add(1);
                    }
                    done->fetch_add(1);
                }
            };
            std::vector<Caller> bodies;
            for (int k = 0; k < KELTAN_PER_OS_THREAD; ++k) {
                bodies.push_back({executors, &wrong, &done, t * KELTAN_PER_OS_THREAD + k});
            }
            std::vector<thread*> threads;
            for (auto& b : bodies) threads.push_back(testing::spawn(b));
            for (thread* th : threads) testing::join(th);
        }));
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(done.load(), OS_THREADS * KELTAN_PER_OS_THREAD);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ExecutorTest, PlainOsThreadGetsResultAndErrno) {
    ASSERT_EQ(CURRENT, nullptr);
    Executor executor;
    const std::thread::id caller = std::this_thread::get_id();
    const int r = executor.perform([caller] {
        errno = std::this_thread::get_id() == caller ? EINVAL : EIO;
        return -1;
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EIO);
    std::string text = executor.perform([] { return std::string("from the executor"); });
    EXPECT_EQ(text, "from the executor");
    bool ran = false;
    executor.perform([&] { ran = CURRENT != nullptr; });
    EXPECT_TRUE(ran);
}

TEST(ExecutorTest, TasksMayBlockOnTheExecutorWithoutBlockingEachOther) {
    Executor executor;
    // Two tasks that each wait for the other: they can only both finish when
    // they run concurrently as keltan threads of the executor's vCPU.
    std::atomic<int> arrived{0};
    auto meet = [&] {
        arrived.fetch_add(1);
        while (arrived.load() < 2) thread_usleep(100);
        return 0;
    };
    std::thread other([&] { executor.perform(meet); });
    EXPECT_EQ(executor.perform(meet), 0);
    other.join();
}

TEST(ExecutorTest, DestroyingRunsTheQueuedTasksFirst) {
    constexpr int QUEUED = 20;
    auto* executor = new Executor;
    // A latch, not a mutex: the gate opens on another OS thread than the one
    // that would have locked it.
    std::latch gate(1);
    std::atomic<bool> blocking{false};
    std::atomic<int> ran{0};
    // Holds the executor's OS thread, so the tasks issued meanwhile queue up.
    std::thread blocker([&] {
        executor->perform([&] {
            blocking = true;
            gate.wait();
            ran.fetch_add(1);
        });
    });
    while (!blocking) std::this_thread::yield();
    std::thread callers = runtime_thread([&] {
        struct Queued {
            Executor* executor;
            std::atomic<int>* ran;
            void operator()() {
                executor->perform([this] { ran->fetch_add(1); });
            }
        } body{executor, &ran};
        std::vector<thread*> threads;
        for (int i = 0; i < QUEUED; ++i) threads.push_back(testing::spawn(body));
        // A caller yields only once its task is queued; after one round
        // through the run queue every task is in the ring.
        thread_yield();
        std::thread destroyer([&] {
            delete executor;
            EXPECT_EQ(ran.load(), QUEUED + 1);
        });
        gate.count_down();
        destroyer.join();
        for (thread* th : threads) testing::join(th);
    });
    callers.join();
    blocker.join();
}

TEST(ExecutorTest, ExportedExecutorRunsOnTheCallingVcpu) {
    std::atomic<Executor*> exported{nullptr};
    std::atomic<bool> stop{false};
    vcpu_base* exporter_vcpu = nullptr;
    std::thread owner = runtime_thread([&] {
        exporter_vcpu = CURRENT->vcpu;
        exported = Executor::export_as_executor();
        while (!stop) thread_usleep(1000);
        delete exported.load();
    });
    while (!exported) std::this_thread::yield();
    vcpu_base* ran_on = exported.load()->perform([] { return CURRENT->vcpu; });
    EXPECT_EQ(ran_on, exporter_vcpu);
    stop = true;
    owner.join();
}

}  // namespace
}  // namespace keltan
