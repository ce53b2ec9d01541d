// Context switches and thread life: keltan threads against Boost.Context
// continuations and Boost.Fiber fibers.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/context/continuation.hpp>
#include <boost/fiber/all.hpp>
#include <utility>

#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

namespace {

// Two contexts yielding to each other 1,000,000 times; time per switch.
constexpr int64_t kRoundTrips = 500000;

void set_switch_counter(benchmark::State& state) {
    state.counters["per_switch"] =
        benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SwitchPingPong_keltan(benchmark::State& state) {
    keltan::vcpu_init();
    std::atomic<bool> stop{false};
    keltan::thread* peer = keltan::thread_create(
        [](void* arg) -> void* {
            // The main context is this thread's successor: a plain yield goes back to it.
            while (!static_cast<std::atomic<bool>*>(arg)->load(std::memory_order_relaxed))
                keltan::thread_yield();
            return nullptr;
        },
        &stop, 0, 0, keltan::THREAD_JOINABLE);
    for (auto _ : state) keltan::thread_yield_to(peer);
    stop = true;
    keltan::thread_join(reinterpret_cast<keltan::join_handle*>(peer));
    keltan::vcpu_fini();
    set_switch_counter(state);
}
BENCHMARK(BM_SwitchPingPong_keltan)->Iterations(kRoundTrips);

void BM_SwitchPingPong_boost_context(benchmark::State& state) {
    namespace ctx = boost::context;
    bool stop = false;
    ctx::continuation peer = ctx::callcc([&stop](ctx::continuation&& main) {
        while (!stop) main = main.resume();
        return std::move(main);
    });
    for (auto _ : state) peer = peer.resume();
    stop = true;
    peer = peer.resume();
    set_switch_counter(state);
}
BENCHMARK(BM_SwitchPingPong_boost_context)->Iterations(kRoundTrips);

// Keeps the last freed stack for the next thread of the same size, as a
// pooling allocator installed through the stack hooks would.
struct RecyclingStacks {
    void* spare = nullptr;
    size_t spare_size = 0;

    static void* alloc(void* self, size_t size) {
        auto* r = static_cast<RecyclingStacks*>(self);
        if (r->spare && r->spare_size == size) return std::exchange(r->spare, nullptr);
        return keltan::default_keltan_thread_stack_alloc(nullptr, size);
    }
    static void dealloc(void* self, void* ptr, size_t size) {
        auto* r = static_cast<RecyclingStacks*>(self);
        if (r->spare) keltan::default_keltan_thread_stack_dealloc(nullptr, r->spare, r->spare_size);
        r->spare = ptr;
        r->spare_size = size;
    }
};

// Create a thread that returns at once and join it. Arguments: the stack
// size (the runtime's default, and Boost.Fiber's default), and whether
// stacks are recycled instead of coming from the default allocator.
void BM_CreateJoin_keltan(benchmark::State& state) {
    keltan::vcpu_init();
    const uint64_t stack_size = uint64_t(state.range(0));
    RecyclingStacks recycler;
    if (state.range(1)) {
        keltan::set_keltan_thread_stack_allocator({&recycler, &RecyclingStacks::alloc},
                                                  {&recycler, &RecyclingStacks::dealloc});
    }
    for (auto _ : state) {
        keltan::thread* th = keltan::thread_create([](void*) -> void* { return nullptr; }, nullptr,
                                                   stack_size, 0, keltan::THREAD_JOINABLE);
        keltan::thread_join(reinterpret_cast<keltan::join_handle*>(th));
    }
    keltan::vcpu_fini();
    keltan::set_keltan_thread_stack_allocator({nullptr, &keltan::default_keltan_thread_stack_alloc},
                                              {nullptr, &keltan::default_keltan_thread_stack_dealloc});
    if (recycler.spare)
        keltan::default_keltan_thread_stack_dealloc(nullptr, recycler.spare, recycler.spare_size);
}
BENCHMARK(BM_CreateJoin_keltan)
    ->Args({keltan::DEFAULT_STACK_SIZE, 0})
    ->Args({128 << 10, 0})
    ->Args({128 << 10, 1});

void BM_CreateJoin_boost_fiber(benchmark::State& state) {
    for (auto _ : state) {
        boost::fibers::fiber f([] {});
        f.join();
    }
}
BENCHMARK(BM_CreateJoin_boost_fiber);

}  // namespace
