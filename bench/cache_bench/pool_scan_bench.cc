// The file cache pool's start: Init over a cache directory of 100,000 small
// cache files in 4,096 directories (probe, scan with lstat of every file,
// timer start), beside nftw with stat over the same tree. Directory and inode
// caches are warm for both.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench/bench_runtime.h"
#include "bench/cache_bench/temp_dir.h"
#include "keltan/fs/aligned_file.h"
#include "keltan/fs/cache/file_cache_pool.h"
#include "keltan/fs/localfs.h"

namespace {

using keltan::fs::FileCachePool;

constexpr int kDirs = 4096;
constexpr int kFiles = 100000;

// The tree, made once per process and removed at exit.
const std::string& cache_tree() {
    static const std::string dir = [] {
        std::string d = temp_dir_removed_at_exit("pool_scan_bench");
        char name[64];
        for (int i = 0; i < kDirs; ++i) {
            snprintf(name, sizeof(name), "/%02x", i / 64);
            ::mkdir((d + name).c_str(), 0700);
            snprintf(name, sizeof(name), "/%02x/%02x", i / 64, i % 64);
            ::mkdir((d + name).c_str(), 0700);
        }
        for (int f = 0; f < kFiles; ++f) {
            int i = f % kDirs;
            snprintf(name, sizeof(name), "/%02x/%02x/obj%d", i / 64, i % 64, f);
            int fd = ::open((d + name).c_str(), O_WRONLY | O_CREAT, 0600);
            if (fd >= 0 && ::pwrite(fd, "c", 1, 0) == 1) ::close(fd);
        }
        return d;
    }();
    return dir;
}

void BM_PoolInitScan_keltan(benchmark::State& state) {
    const std::string& dir = cache_tree();
    BenchRuntime runtime;
    for (auto _ : state) {
        auto* media =
            keltan::fs::new_aligned_fs_adaptor(new_localfs_adaptor(dir.c_str(), 0), 4096, true, true, nullptr);
        auto* pool = new FileCachePool(media, 100, 30'000'000, 0, 1 << 20, 10'000'000);
        pool->Init();
        state.PauseTiming();
        benchmark::DoNotOptimize(pool->totalUsed());
        delete pool;
        state.ResumeTiming();
    }
    state.counters["files"] = kFiles;
}

int64_t nftw_total;

void BM_PoolInitScan_nftw(benchmark::State& state) {
    const std::string& dir = cache_tree();
    for (auto _ : state) {
        nftw_total = 0;
        nftw(
            dir.c_str(),
            [](const char*, const struct stat* st, int type, FTW*) {
                if (type == FTW_F) nftw_total += int64_t(st->st_blocks) * 512;
                return 0;
            },
            64, 0);
        benchmark::DoNotOptimize(nftw_total);
    }
    state.counters["files"] = kFiles;
}

}  // namespace

BENCHMARK(BM_PoolInitScan_keltan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolInitScan_nftw)->UseRealTime()->Unit(benchmark::kMillisecond);
