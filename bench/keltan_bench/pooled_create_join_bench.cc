// Creating and joining a keltan thread whose stack comes from the per-OS-thread
// stack pool, so that after the first round no stack is allocated; compare
// with BM_CreateJoin_keltan (default allocator) and BM_CreateJoin_boost_fiber.
#include <benchmark/benchmark.h>

#include "keltan/thread/stack_pool.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

namespace {

void BM_PooledCreateJoin_keltan(benchmark::State& state) {
    keltan::vcpu_init();
    keltan::set_keltan_thread_stack_allocator({nullptr, &keltan::pooled_stack_alloc},
                                              {nullptr, &keltan::pooled_stack_dealloc});
    for (auto _ : state) {
        keltan::thread* th = keltan::thread_create([](void*) -> void* { return nullptr; }, nullptr, 0, 0,
                                                   keltan::THREAD_JOINABLE);
        keltan::thread_join(reinterpret_cast<keltan::join_handle*>(th));
    }
    keltan::vcpu_fini();
    keltan::set_keltan_thread_stack_allocator({nullptr, &keltan::default_keltan_thread_stack_alloc},
                                              {nullptr, &keltan::default_keltan_thread_stack_dealloc});
    keltan::pooled_stack_trim_current_vcpu(0);
}
BENCHMARK(BM_PooledCreateJoin_keltan);

}  // namespace
