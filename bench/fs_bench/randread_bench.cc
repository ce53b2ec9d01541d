// 4 KiB random reads with O_DIRECT through the libaio file adaptor: 32 keltan
// threads on one vCPU, each with one request in flight (queue depth 32). The
// file comes from FS_BENCH_FILE; bench/fs_randread.sh prepares it and runs fio
// on the same file beside this case.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "keltan/fs/aio_wrapper.h"
#include "keltan/fs/localfs.h"
#include "keltan/io/epoll.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

namespace {

// Measures random read throughput in batches: an iteration creates 32 joinable threads, each
// issues 256 blocking reads one after another, and the iteration ends when the last is joined.
// Each thread works on its own Reader, so the generator and failure count need no locking. The
// readers outlive the loop, which lets later batches continue the random sequences instead of
// repeating the same offsets.
constexpr int kQueueDepth = 32;
constexpr size_t kBlock = 4096;
constexpr int kReadsPerThread = 256;
constexpr uint64_t kStackSize = 256 << 10;

struct Reader {
    keltan::fs::IFile* file;
    uint64_t blocks;
    uint64_t seed;
    int64_t failures = 0;

    uint64_t next_block() {
        // The xorshift state must never be zero, or it would stay there and every read would hit
        // block 0.
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed % blocks;
    }

    static void* run(void* arg) {
        auto* r = static_cast<Reader*>(arg);
        void* buf = nullptr;
        // O_DIRECT needs an aligned buffer; one block is enough because the thread reuses it for
        // each read.
        if (posix_memalign(&buf, kBlock, kBlock)) return nullptr;
        for (int i = 0; i < kReadsPerThread; ++i) {
            // A short read counts as a failure just like an error.
            if (r->file->pread(buf, kBlock, r->next_block() * kBlock) != (ssize_t)kBlock) ++r->failures;
        }
        free(buf);
        return nullptr;
    }
};

void BM_randread_4k_qd32_keltan_libaio(benchmark::State& state) {
    const char* path = getenv("FS_BENCH_FILE");
    if (!path) return state.SkipWithError("FS_BENCH_FILE names no file");
    keltan::vcpu_init();
    keltan::CURRENT->vcpu->master_engine = keltan::new_epoll_master_engine();
    libaio_wrapper_init(kQueueDepth);
    std::unique_ptr<keltan::fs::IFile> file(
        open_localfile_adaptor(path, O_RDONLY, 0, keltan::fs::ioengine_libaio));
    struct stat st;
    // At least one full block is required, since next_block divides by the block count.
    if (!file || file->fstat(&st) < 0 || st.st_size < (off_t)kBlock) {
        state.SkipWithError("cannot open FS_BENCH_FILE with O_DIRECT");
    } else {
        Reader readers[kQueueDepth];
        // A partial last block is left out: 10000 bytes give 2 blocks. The multipliers 1 to 32
        // give each reader a distinct non-zero seed.
        for (int i = 0; i < kQueueDepth; ++i)
            readers[i] = {file.get(), st.st_size / kBlock, 0x9E3779B97F4A7C15ull * (i + 1)};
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
        if (failures) state.SkipWithError("reads failed");
        // One iteration counts 32 * 256 = 8192 items, so the item rate is reads per second.
        state.SetItemsProcessed(state.iterations() * kQueueDepth * kReadsPerThread);
    }
    // Closed by hand because the unique_ptr would otherwise outlive libaio and the vCPU, which are
    // torn down next.
    file.reset();
    libaio_wrapper_fini();
    keltan::reset_master_event_engine_default();
    keltan::vcpu_fini();
}
BENCHMARK(BM_randread_4k_qd32_keltan_libaio)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
