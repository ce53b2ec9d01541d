// One call handed to another OS thread and its result waited for, per
// iteration: through a keltan executor, from a plain OS thread and from a
// keltan thread, against a worker OS thread fed through std::mutex and
// std::condition_variable. With 8 and 64 callers at once the rate shows how
// each scales.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "keltan/common/alog.h"
#include "keltan/executor.h"
#include "keltan/init.h"

namespace {

// The program's store executors: epoll, yield 16 turns within 1024 us.
keltan::Executor& shared_executor() {
    static keltan::Executor* executor = [] {
        default_logger.level = ALOG_WARN;  // keeps the start and stop lines out of the table
        return new keltan::Executor(int(keltan::INIT_EVENT_EPOLL), 0, {}, {16, 1024});
    }();
    return *executor;
}

// The anchor: one worker thread that takes closures from a queue.
class CondvarWorker {
public:
    CondvarWorker() : worker_([this] { run(); }) {}

    int perform(const std::function<int()>& f) {
        Job job;
        job.f = &f;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(&job);
        }
        work_.notify_one();
        std::unique_lock<std::mutex> lock(mutex_);
        job.finished.wait(lock, [&] { return job.done; });
        return job.result;
    }

private:
    struct Job {
        const std::function<int()>* f = nullptr;
        int result = 0;
        bool done = false;
        std::condition_variable finished;
    };

    [[noreturn]] void run() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [&] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            const int r = (*job->f)();
            lock.lock();
            job->result = r;
            job->done = true;
            job->finished.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job*> queue_;
    std::thread worker_;
};

CondvarWorker& shared_condvar_worker() {
    static auto* worker = new CondvarWorker;
    return *worker;
}

int small_call() {
    int x = 42;
    benchmark::DoNotOptimize(x);
    return x;
}

void BM_ExecutorRoundTrip_condvar(benchmark::State& state) {
    CondvarWorker& worker = shared_condvar_worker();
    const std::function<int()> f = small_call;
    for (auto _ : state) benchmark::DoNotOptimize(worker.perform(f));
    state.SetItemsProcessed(state.iterations());
}

void BM_ExecutorRoundTrip_keltan_from_thread(benchmark::State& state) {
    keltan::Executor& executor = shared_executor();
    for (auto _ : state) benchmark::DoNotOptimize(executor.perform(small_call));
    state.SetItemsProcessed(state.iterations());
}

void BM_ExecutorRoundTrip_keltan_from_keltan(benchmark::State& state) {
    keltan::Executor& executor = shared_executor();
    // Each caller is a vCPU, as the program's FUSE workers are.
    if (keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}) != 0) {
        state.SkipWithError("keltan::init failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(executor.perform(small_call));
    state.SetItemsProcessed(state.iterations());
    keltan::fini();
}

BENCHMARK(BM_ExecutorRoundTrip_condvar)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(BM_ExecutorRoundTrip_keltan_from_thread)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(BM_ExecutorRoundTrip_keltan_from_keltan)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);

}  // namespace
