// CRC throughput of the runtime's dispatched implementations beside ISA-L's.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <isa-l/crc64.h>

#include <cstdint>
#include <vector>

#include "keltan/common/checksum/crc32c.h"
#include "keltan/common/checksum/crc64ecma.h"

namespace {

// Measures CRC speed by running each implementation through one template over the same bytes. The
// lambdas give the four functions a common shape of pointer, length and 64-bit seed, hiding their
// different argument orders and widths. The shared buffer only grows, and growing may move it, so
// a pointer into it holds only until a larger size is requested.
const std::vector<unsigned char>& buffer(size_t n) {
    static std::vector<unsigned char> data;
    if (data.size() < n) {
        data.resize(n);
        // A fixed pattern, equal in every run: byte 1 is 2654435761 >> 13 = 324027, cut to its low
        // 8 bits, 187.
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    }
    return data;
}

template <typename Crc>
void run(benchmark::State& state, Crc crc) {
    size_t n = state.range(0);
    const unsigned char* p = buffer(n).data();
    uint64_t value = 0;
    for (auto _ : state) {
        // Each result seeds the next call, so the calls form a dependency chain and cannot
        // overlap.
        value = crc(p, n, value);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_CRC64_keltan(benchmark::State& state) {
    run(state, [](const unsigned char* p, size_t n, uint64_t seed) { return crc64ecma_auto(p, n, seed); });
}
void BM_CRC64_isal(benchmark::State& state) {
    run(state, [](const unsigned char* p, size_t n, uint64_t seed) { return crc64_ecma_refl(seed, p, n); });
}
void BM_CRC32C_keltan(benchmark::State& state) {
    run(state, [](const unsigned char* p, size_t n, uint64_t seed) {
        // The 32-bit CRC passes through the 64-bit value of run without loss.
        return uint64_t(crc32c_auto(p, n, static_cast<uint32_t>(seed)));
    });
}
void BM_CRC32C_isal(benchmark::State& state) {
    run(state, [](const unsigned char* p, size_t n, uint64_t seed) {
        return uint64_t(
            crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(n), static_cast<uint32_t>(seed)));
    });
}

#define CRC_SIZES Arg(4096)->Arg(65536)->Arg(8388608)
BENCHMARK(BM_CRC64_keltan)->CRC_SIZES;
BENCHMARK(BM_CRC64_isal)->CRC_SIZES;
BENCHMARK(BM_CRC32C_keltan)->CRC_SIZES;
BENCHMARK(BM_CRC32C_isal)->CRC_SIZES;

}  // namespace
