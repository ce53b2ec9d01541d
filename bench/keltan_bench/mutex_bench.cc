// An uncontended lock and unlock: keltan::mutex against std::mutex.

#include <benchmark/benchmark.h>

#include <mutex>

#include "keltan/thread/mutex.h"
#include "keltan/thread/vcpu.h"

namespace {

// Each benchmark locks and unlocks one local mutex from a single thread; the keltan case does so
// between vcpu_init and vcpu_fini, with an inner block that destroys the mutex before the vCPU is
// shut down.
void BM_MutexUncontended_keltan(benchmark::State& state) {
    keltan::vcpu_init();
    {
        keltan::mutex m;
        for (auto _ : state) {
            m.lock();
            m.unlock();
            benchmark::ClobberMemory();
        }
    }
    keltan::vcpu_fini();
}
BENCHMARK(BM_MutexUncontended_keltan);

void BM_MutexUncontended_std(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MutexUncontended_std);

}  // namespace
