// Cost of measuring a call: a latency helper around an empty scope against
// two steady-clock reads, and a report against three thread-local additions.
// At 8 threads the per-call time must stay as at 1: each thread's counters
// live on a cache line of their own.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "metrics/metrics_node.h"

namespace {

using ZelFileSystem::Metric::MetricsLatencyHelper;
using ZelFileSystem::Metric::MetricsNode;
using ZelFileSystem::Metric::MetricsType;

MetricsNode& bench_node() {
    // io is counted from start-up.
    static thread_local MetricsNode node("read", MetricsType::io);
    return node;
}

void BM_MetricsLatency_keltan(benchmark::State& state) {
    MetricsNode* node = &bench_node();
    for (auto _ : state) {
        MetricsLatencyHelper timed(node);
        benchmark::ClobberMemory();
    }
}

void BM_MetricsLatency_clock_pair(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        auto elapsed = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(elapsed);
    }
}

void BM_MetricsReport_keltan(benchmark::State& state) {
    MetricsNode* node = &bench_node();
    uint64_t i = 0;
    for (auto _ : state) {
        node->report(i, 4096, 1);
        benchmark::DoNotOptimize(++i);
    }
}

void BM_MetricsReport_plain_add(benchmark::State& state) {
    static thread_local uint64_t latency_us, bytes, count;
    uint64_t i = 0;
    for (auto _ : state) {
        latency_us += i;
        bytes += 4096;
        count += 1;
        benchmark::ClobberMemory();  // the sums reach memory each time
        benchmark::DoNotOptimize(++i);
    }
}

BENCHMARK(BM_MetricsLatency_keltan)->Threads(1)->Threads(8);
BENCHMARK(BM_MetricsLatency_clock_pair)->Threads(1)->Threads(8);
BENCHMARK(BM_MetricsReport_keltan)->Threads(1)->Threads(8);
BENCHMARK(BM_MetricsReport_plain_add)->Threads(1)->Threads(8);

}  // namespace
