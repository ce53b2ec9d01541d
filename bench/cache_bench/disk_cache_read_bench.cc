// Reads of 128 KiB at random 128 KiB-aligned offsets of one filled 256 MiB
// disk-cache file, through DiskCacheStore::pread, beside plain pread of the
// same ranges of the same file:
// - psync engine: the store reads the file in the calling thread, from the
//   page cache like the anchor;
// - libaio engine: every read hops to a disk-cache executor and the file is
//   opened with O_DIRECT, so the bytes come from the device.
// The cache directory lives under /tmp (trusted attributes need root) and is
// filled once per process through refill buffers, as readers fill it; each
// case opens it again with a new environment. Every case reports its peak
// resident memory from its start.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_runtime.h"
#include "bench/cache_bench/temp_dir.h"
#include "bench/peak_rss.h"
#include "keltan/common/alog.h"
#include "keltan/executor.h"
#include "src/common/bg_vcpu_env.h"
#include "src/fs/read/disk_cache.h"
#include "src/fs/read/mem_pool.h"

namespace {

using ZelFileSystem::BGVCpuDiskCacheEnv;
using ZelFileSystem::CacheHandle;
using ZelFileSystem::DiskCache;
using ZelFileSystem::DiskCacheStore;
using ZelFileSystem::FixedBlockMemoryPool;
using ZelFileSystem::RangeBuffer;

constexpr uint64_t kBlock = 1 << 20;
constexpr uint64_t kFile = 256 << 20;
constexpr uint64_t kRead = 128 << 10;
constexpr int32_t kPsync = 0;
constexpr int32_t kLibaio = 1;
constexpr uint32_t kLibaioExecutors = 2;
constexpr char kPath[] = "/bench/object";
constexpr char kEtag[] = "\"0123456789abcdef0123456789abcdef\"";

const std::string& cache_dir() {
    static const std::string dir = temp_dir_removed_at_exit("disk_cache_bench");
    return dir;
}

// The disk cache of the object with one engine, as a mount builds it: the
// disk-cache executors with their directory environment, the read pool, and
// a handle on the object's cache file. Made and destroyed on a runtime thread.
struct ObjectCache {
    explicit ObjectCache(int32_t engine) {
        const int io_flags = engine == kLibaio ? int(keltan::INIT_IO_LIBAIO) : 0;
        for (uint32_t i = 0; i < (engine == kLibaio ? kLibaioExecutors : 1); ++i) {
            env.add_executor(new keltan::Executor(int(keltan::INIT_EVENT_EPOLL), io_flags, keltan::KeltanOptions{},
                                                  keltan::ExecutorQueueOption{16, 1024}));
        }
        if (env.init({cache_dir(), 1, kBlock, engine, 0}) != 0) return;
        cache = std::make_unique<DiskCache>(&env, pool);
        handle = cache->get(kPath, kEtag, kFile);
    }
    ~ObjectCache() {
        if (handle) cache->release(handle, 0);
    }
    DiskCacheStore* store() const { return handle ? static_cast<DiskCacheStore*>(handle->store) : nullptr; }

    // Every missing 1 MiB unit refilled as a reader does it.
    bool fill() {
        for (uint64_t offset = 0; offset < kFile; offset += kBlock) {
            if (store()->query_refill_range(offset, kBlock).second == 0) continue;
            RangeBuffer rb;
            rb.offset = offset;
            rb.count = kBlock;
            if (store()->acquire_write_buffer(rb) != 0) return false;
            for (const iovec& e : rb.iov.view()) memset(e.iov_base, int('a' + offset / kBlock % 26), e.iov_len);
            store()->release_write_buffer(rb, false);
            if (store()->query_refill_range(offset, kBlock).second != 0) return false;
        }
        return true;
    }

    std::shared_ptr<FixedBlockMemoryPool> pool = std::make_shared<FixedBlockMemoryPool>(kBlock, 64, 64, 0);
    BGVCpuDiskCacheEnv env;
    std::unique_ptr<DiskCache> cache;
    CacheHandle* handle = nullptr;
};

// The cache file's path, filled once per process; empty when it cannot be.
// Its blocks are on the device: with O_DIRECT the libaio engine finds filled
// ranges by their extents, which buffered writes have only once written back.
const std::string& filled_file() {
    static const std::string path = [] {
        default_logger.level = ALOG_WARN;  // keeps the executors' start and stop lines out of the table
        BenchRuntime runtime;
        ObjectCache c(kPsync);
        if (!c.store() || !c.fill()) return std::string();
        const std::string file = cache_dir() + c.store()->cache_key();
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fdatasync(fd) == 0;
        if (fd >= 0) ::close(fd);
        return synced ? file : std::string();
    }();
    return path;
}

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// kRead bytes at a random slot of the file per iteration, read by `read`
// into a page-aligned buffer; the slots follow the same sequence in every case.
template <typename Read>
void random_reads(benchmark::State& state, Read read) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, kRead) != 0) return state.SkipWithError("no buffer");
    std::unique_ptr<void, FreeDeleter> buf(p);
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (auto _ : state) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        if (read(buf.get(), seed % (kFile / kRead) * kRead) != ssize_t(kRead)) {
            return state.SkipWithError("read failed");
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kRead));
}

void store_reads(benchmark::State& state, int32_t engine) {
    if (filled_file().empty()) return state.SkipWithError("cannot fill the cache file");
    reset_peak_rss();
    BenchRuntime runtime;
    {
        ObjectCache c(engine);
        if (!c.store()) return state.SkipWithError("cannot open the cache file");
        random_reads(state, [&c](void* buf, uint64_t offset) { return c.store()->pread(buf, offset, kRead); });
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_DiskCacheRead_keltan(benchmark::State& state) {
    store_reads(state, kPsync);
}

void BM_DiskCacheRead_keltan_libaio(benchmark::State& state) {
    store_reads(state, kLibaio);
}

void BM_DiskCacheRead_pread(benchmark::State& state) {
    if (filled_file().empty()) return state.SkipWithError("cannot fill the cache file");
    reset_peak_rss();
    const int fd = ::open(filled_file().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("cannot open the cache file");
    random_reads(state, [fd](void* buf, uint64_t offset) { return ::pread(fd, buf, kRead, off_t(offset)); });
    ::close(fd);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_DiskCacheRead_keltan)->UseRealTime();
BENCHMARK(BM_DiskCacheRead_pread)->UseRealTime();
BENCHMARK(BM_DiskCacheRead_keltan_libaio)->UseRealTime();

}  // namespace
