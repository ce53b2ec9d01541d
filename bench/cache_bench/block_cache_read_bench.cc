// Reads of 128 KiB from a memory block cache of 64 filled 1 MiB blocks, at
// block-aligned random offsets, beside a plain memcpy of the same bytes from
// the same blocks. Threads share one cache; each reports the peak RSS.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "src/fs/read/mem_cache.h"
#include "src/fs/read/mem_pool.h"

namespace {

using ZelFileSystem::BlockCache;
using ZelFileSystem::BlockCacheStore;
using ZelFileSystem::CacheHandle;
using ZelFileSystem::FixedBlockMemoryPool;
using ZelFileSystem::RangeBuffer;

constexpr uint64_t BLOCK = 1 << 20;
constexpr uint64_t BLOCKS = 64;
constexpr uint64_t READ = 128 << 10;

// One cache with every block filled, built once for all cases and threads.
struct FilledCache {
    std::shared_ptr<FixedBlockMemoryPool> pool = std::make_shared<FixedBlockMemoryPool>(BLOCK, BLOCKS, BLOCKS, 0);
    BlockCache cache{pool};
    CacheHandle* handle;
    std::vector<char*> blocks;  // buffer of block i

    FilledCache() {
        handle = cache.get("/bench", "etag", BLOCKS * BLOCK);
        cache.try_expand_blocks(BLOCKS, BLOCKS, true);
        for (uint64_t i = 0; i < BLOCKS; ++i) {
            RangeBuffer rb;
            rb.offset = i * BLOCK;
            rb.count = BLOCK;
            if (handle->store->acquire_write_buffer(rb) != 0) abort();
            auto* p = static_cast<char*>(rb.iov.iovec_begin()->iov_base);
            memset(p, static_cast<int>(i), BLOCK);
            blocks.push_back(p);
            handle->store->release_write_buffer(rb, false);
        }
    }
};

FilledCache& filled() {
    static FilledCache* c = new FilledCache;  // lives to the end of the process
    return *c;
}

template <typename Read>
void run(benchmark::State& state, Read read) {
    FilledCache& c = filled();
    std::vector<char> buf(READ);
    std::mt19937_64 rng(state.thread_index());
    for (auto _ : state) {
        const uint64_t block = rng() % BLOCKS;
        read(c, block, buf.data());
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * READ));
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB"] = benchmark::Counter(ru.ru_maxrss / 1024.0, benchmark::Counter::kAvgThreads);
}

void BM_BlockCacheRead_keltan(benchmark::State& state) {
    run(state, [&state](FilledCache& c, uint64_t block, char* buf) {
        if (c.handle->store->pread(buf, block * BLOCK, READ) != static_cast<ssize_t>(READ)) {
            state.SkipWithError("cache miss");
        }
    });
}

void BM_BlockCacheRead_memcpy(benchmark::State& state) {
    run(state, [](FilledCache& c, uint64_t block, char* buf) { memcpy(buf, c.blocks[block], READ); });
}

BENCHMARK(BM_BlockCacheRead_keltan)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BlockCacheRead_memcpy)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
