// The file cache store in map mode on /tmp, through the 4096-byte aligned
// adaptor over the psync local file system, beside plain system calls on the
// same media file: hits of a fully cached 256 MiB object with the page cache
// warm, and fills of 1 MiB units into a fresh object.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_runtime.h"
#include "bench/cache_bench/temp_dir.h"
#include "keltan/fs/aligned_file.h"
#include "keltan/fs/cache/file_cache_pool.h"
#include "keltan/fs/cache/file_cache_store.h"
#include "keltan/fs/localfs.h"
#include "keltan/thread/thread.h"

namespace {

using keltan::fs::CACHE_IO_NO_REFILL;
using keltan::fs::CACHE_OPEN_NO_SOURCE;
using keltan::fs::FileCachePool;
using keltan::fs::FileCacheStore;

constexpr uint64_t kUnit = 1 << 20;
constexpr uint64_t kObject = 256 << 20;

// The media directory, made once per process and removed at exit.
const std::string& media_dir() {
    static const std::string dir = temp_dir_removed_at_exit("cache_bench");
    return dir;
}

// A pool with one store over the media directory, as the disk cache has them;
// made and destroyed on one vCPU, used from any.
struct Cache {
    explicit Cache(const char* name) {
        auto* media = keltan::fs::new_aligned_fs_adaptor(new_localfs_adaptor(media_dir().c_str(), 0), 4096, true,
                                                         true, nullptr);
        pool = new FileCachePool(media, 4, 30'000'000, 0, kUnit, 10'000'000);
        pool->probeFiemap();
        store = static_cast<FileCacheStore*>(pool->open(name, O_RDWR | O_CREAT | CACHE_OPEN_NO_SOURCE, 0600));
        if (store) store->actual_size_ = kObject;
    }
    ~Cache() {
        if (store) store->release(false);
        delete pool;
    }
    ssize_t fill_unit(const char* buf, uint64_t unit) {
        struct iovec iov = {const_cast<char*>(buf), kUnit};
        return store->do_pwritev2(&iov, 1, unit * kUnit, 0);
    }

    FileCachePool* pool;
    FileCacheStore* store = nullptr;
};

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<char[], FreeDeleter>;
Buffer aligned(size_t n) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, n)) return nullptr;
    memset(p, 'c', n);
    return Buffer(static_cast<char*>(p));
}

// The cached object "/hit", filled once per process.
bool cached_object() {
    static const bool ok = [] {
        Cache c("/hit");
        Buffer unit = aligned(kUnit);
        for (uint64_t u = 0; c.store && u < kObject / kUnit; ++u) {
            if (c.fill_unit(unit.get(), u) != ssize_t(kUnit)) return false;
        }
        return c.store != nullptr;
    }();
    return ok;
}

uint64_t next_random(uint64_t& seed) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
}

// The store of the cached object, shared by the threads of one run: the first
// thread makes it before its loop and destroys it after, when every thread
// has left its loop.
std::atomic<Cache*> shared_hit{nullptr};

// `size`-byte reads, sequential or random, through the store or with pread.
void hits(benchmark::State& state, size_t size, bool random, bool keltan_side) {
    BenchRuntime runtime;
    std::unique_ptr<Cache> owned;
    if (state.thread_index() == 0) {
        if (!cached_object()) return state.SkipWithError("cannot fill the cached object");
        owned = std::make_unique<Cache>("/hit");
        shared_hit.store(owned.get());
    }
    Cache* c;
    while (!(c = shared_hit.load())) sched_yield();
    int fd = ::open((media_dir() + "/hit").c_str(), O_RDONLY);
    if (!c->store || fd < 0) return state.SkipWithError("cannot open the cached object");
    Buffer buf = aligned(size);
    uint64_t seed = 0x9E3779B97F4A7C15ull * (state.thread_index() + 1), slot = 0;
    const uint64_t slots = kObject / size;
    for (auto _ : state) {
        off_t offset = (random ? next_random(seed) % slots : slot++ % slots) * size;
        ssize_t ret;
        if (keltan_side) {
            struct iovec iov = {buf.get(), size};
            auto r = c->store->try_preadv2(&iov, 1, offset, CACHE_IO_NO_REFILL);
            ret = r.refill_size == 0 ? r.size : -1;
        } else {
            ret = ::pread(fd, buf.get(), size, offset);
        }
        if (ret != ssize_t(size)) return state.SkipWithError("read failed");
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * size);
    if (owned) shared_hit.store(nullptr);
}

void BM_CacheHit1M_keltan(benchmark::State& state) {
    hits(state, kUnit, false, true);
}
void BM_CacheHit1M_pread(benchmark::State& state) {
    hits(state, kUnit, false, false);
}
void BM_CacheHit4K_keltan(benchmark::State& state) {
    hits(state, 4096, true, true);
}
void BM_CacheHit4K_pread(benchmark::State& state) {
    hits(state, 4096, true, false);
}
BENCHMARK(BM_CacheHit1M_keltan)->UseRealTime();
BENCHMARK(BM_CacheHit1M_pread)->UseRealTime();
BENCHMARK(BM_CacheHit4K_keltan)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_CacheHit4K_pread)->UseRealTime()->Threads(1)->Threads(4);

// 1 MiB units into a fresh object; every 256 units the object starts over.
void BM_CacheFill1M_keltan(benchmark::State& state) {
    BenchRuntime runtime;
    Cache c("/fill");
    if (!c.store) return state.SkipWithError("cannot open the object");
    Buffer unit = aligned(kUnit);
    uint64_t u = 0;
    for (auto _ : state) {
        if (u == kObject / kUnit) {
            c.store->evict(0, ~size_t(0), 0);
            u = 0;
        }
        if (c.fill_unit(unit.get(), u++) != ssize_t(kUnit)) return state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * kUnit);
}

void BM_CacheFill1M_pwrite(benchmark::State& state) {
    int fd = ::open((media_dir() + "/fill_pwrite").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return state.SkipWithError("cannot open the file");
    Buffer unit = aligned(kUnit);
    uint64_t u = 0;
    for (auto _ : state) {
        if (u == kObject / kUnit) {
            if (::ftruncate(fd, 0) != 0) return state.SkipWithError("truncate failed");
            u = 0;
        }
        if (::pwrite(fd, unit.get(), kUnit, u++ * kUnit) != ssize_t(kUnit)) return state.SkipWithError("write failed");
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * kUnit);
}
BENCHMARK(BM_CacheFill1M_keltan)->UseRealTime();
BENCHMARK(BM_CacheFill1M_pwrite)->UseRealTime();

}  // namespace
