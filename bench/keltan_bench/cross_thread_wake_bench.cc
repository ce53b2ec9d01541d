// A wake-up that crosses OS threads and its answer, per round trip: a keltan
// thread on one vCPU woken by a keltan thread on another (both idle in the
// epoll engine the runtime installs), against two OS threads with
// std::mutex and std::condition_variable.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "keltan/io/epoll.h"
#include "keltan/thread/semaphore.h"
#include "keltan/thread/vcpu.h"

namespace {

// Runs `body` as a vCPU with the epoll engine.
template <typename F>
void as_epoll_vcpu(F body) {
    keltan::vcpu_init();
    keltan::CURRENT->vcpu->master_engine = keltan::new_epoll_master_engine();
    body();
    keltan::reset_master_event_engine_default();
    keltan::vcpu_fini();
}

void BM_CrossThreadWake_keltan(benchmark::State& state) {
    keltan::semaphore ping, pong;
    const int64_t rounds = state.max_iterations;
    std::thread answerer([&] {
        as_epoll_vcpu([&] {
            for (int64_t i = 0; i < rounds; ++i) {
                ping.wait_interruptible(1);
                pong.signal(1);
            }
        });
    });
    as_epoll_vcpu([&] {
        for (auto _ : state) {
            ping.signal(1);
            pong.wait_interruptible(1);
        }
    });
    answerer.join();
}
BENCHMARK(BM_CrossThreadWake_keltan)->Iterations(20000);

void BM_CrossThreadWake_condvar(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool ping = false, pong = false;
    const int64_t rounds = state.max_iterations;
    std::thread answerer([&] {
        for (int64_t i = 0; i < rounds; ++i) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return ping; });
            ping = false;
            pong = true;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        ping = true;
        cv.notify_all();
        cv.wait(lock, [&] { return pong; });
        pong = false;
    }
    answerer.join();
}
BENCHMARK(BM_CrossThreadWake_condvar)->Iterations(20000);

}  // namespace
