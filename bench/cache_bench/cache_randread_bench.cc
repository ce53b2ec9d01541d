// Random 4 KiB cache hits at queue depth 32 on libaio media with O_DIRECT: 32
// keltan threads on one vCPU read one fully cached object through its file
// cache store. The media file comes from CACHE_BENCH_FILE;
// bench/disk_cache_randread.sh prepares it and runs fio on the same file.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench/bench_runtime.h"
#include "keltan/fs/aio_wrapper.h"
#include "keltan/fs/aligned_file.h"
#include "keltan/fs/cache/file_cache_pool.h"
#include "keltan/fs/cache/file_cache_store.h"
#include "keltan/fs/localfs.h"

namespace {

// Times batches of 32 readers: each iteration starts one joinable thread per Reader and waits for
// them all, so a batch is 32 * 256 = 8192 reads and its time includes creating and joining the
// threads. The readers share one store but keep their own generator state and failure count, which
// carry over from batch to batch. Setup goes from runtime to libaio, pool and store, and teardown
// runs in the opposite order.
constexpr int kQueueDepth = 32;
constexpr size_t kBlock = 4096;
constexpr int kReadsPerThread = 256;
constexpr uint64_t kStackSize = 256 << 10;

struct Reader {
    keltan::fs::ICacheStore* store;
    uint64_t blocks;
    uint64_t seed;
    int64_t failures = 0;

    static void* run(void* arg) {
        auto* r = static_cast<Reader*>(arg);
        void* buf = nullptr;
        if (posix_memalign(&buf, kBlock, kBlock)) return nullptr;
        for (int i = 0; i < kReadsPerThread; ++i) {
            // A xorshift step; zero would map to zero forever, so the seed must start non-zero.
            r->seed ^= r->seed << 13, r->seed ^= r->seed >> 7, r->seed ^= r->seed << 17;
            struct iovec iov = {buf, kBlock};
            auto res = r->store->try_preadv2(&iov, 1, (r->seed % r->blocks) * kBlock, keltan::fs::CACHE_IO_NO_REFILL);
            // A hit needs no refill and returns the whole block; any other result is counted, and
            // one is enough to mark the run as failed after the loop.
            if (res.refill_size != 0 || res.size != ssize_t(kBlock)) ++r->failures;
        }
        free(buf);
        return nullptr;
    }
};

void BM_CacheHit4K_qd32_keltan_libaio(benchmark::State& state) {
    const char* path = getenv("CACHE_BENCH_FILE");
    if (!path) return state.SkipWithError("CACHE_BENCH_FILE names no file");
    std::string file = path;
    // The last slash splits the path into the media root and the object name, and the name keeps
    // it: /data/obj gives /data and /obj.
    std::string dir = file.substr(0, file.rfind('/')), name = file.substr(file.rfind('/'));
    BenchRuntime runtime;
    libaio_wrapper_init(kQueueDepth);
    {
        auto* media = keltan::fs::new_aligned_fs_adaptor(
            new_localfs_adaptor(dir.c_str(), keltan::fs::ioengine_libaio), kBlock, true, true, nullptr);
        keltan::fs::FileCachePool pool(media, 4, 30'000'000, 0, 1 << 20, 10'000'000);
        pool.probeFiemap();
        auto* store = pool.open(name, O_RDWR | keltan::fs::CACHE_OPEN_NO_SOURCE, 0600);
        struct stat st;
        // A file below one block would give blocks == 0, and the modulo in Reader::run would
        // divide by zero.
        if (!store || store->fstat(&st) < 0 || st.st_size < off_t(kBlock)) {
            state.SkipWithError("cannot open CACHE_BENCH_FILE as a cached object");
        } else {
            store->actual_size_ = st.st_size;
            Reader readers[kQueueDepth];
            for (int i = 0; i < kQueueDepth; ++i)
                readers[i] = {store, uint64_t(st.st_size) / kBlock, 0x9E3779B97F4A7C15ull * (i + 1)};
            for (auto _ : state) {
                keltan::join_handle* handles[kQueueDepth];
                for (int i = 0; i < kQueueDepth; ++i) {
                    handles[i] =
                        keltan::thread_enable_join(keltan::thread_create(&Reader::run, &readers[i], kStackSize));
                }
                for (auto* h : handles) keltan::thread_join(h);
            }
            int64_t failures = 0;
            for (auto& r : readers) failures += r.failures;
            if (failures) state.SkipWithError("reads missed the cache");
            state.SetItemsProcessed(state.iterations() * kQueueDepth * kReadsPerThread);
        }
        // The store is released while its pool still exists; the pool then goes at the end of this
        // block, before libaio is shut down.
        if (store) store->release(false);
    }
    libaio_wrapper_fini();
}
BENCHMARK(BM_CacheHit4K_qd32_keltan_libaio)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
