// The aligned adaptor over the psync local file system with O_DIRECT, one
// thread, on a 256 MiB file in /tmp, beside the same requests made by hand
// with pread and pwrite on an O_DIRECT descriptor.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_runtime.h"
#include "keltan/fs/aligned_file.h"
#include "keltan/fs/localfs.h"

namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kFileSize = 256 << 20;
constexpr uint64_t kBlocks = kFileSize / kBlock;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<char[], FreeDeleter>;

Buffer aligned(size_t n) {
    void* p = nullptr;
    if (posix_memalign(&p, kBlock, n)) return nullptr;
    memset(p, 'b', n);
    return Buffer(static_cast<char*>(p));
}

// The file, written once per process and removed at exit.
const std::string& bench_file() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/fs_bench_aligned.XXXXXX";
        int fd = mkstemp(tmpl);
        Buffer chunk = aligned(1 << 20);
        for (size_t off = 0; fd >= 0 && off < kFileSize; off += 1 << 20) {
            if (pwrite(fd, chunk.get(), 1 << 20, off) != 1 << 20) break;
        }
        if (fd >= 0) close(fd);
        std::string p = tmpl;
        static std::string removed_at_exit = p;
        atexit([] { unlink(removed_at_exit.c_str()); });
        return p;
    }();
    return path;
}

uint64_t next_random(uint64_t& seed) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
}

// The adaptor and the plain descriptor the cases use.
struct Target {
    BenchRuntime runtime;  // the psync files need a vCPU
    std::unique_ptr<keltan::fs::IFileSystem> fs{keltan::fs::new_aligned_fs_adaptor(
        new_localfs_adaptor(nullptr, keltan::fs::ioengine_psync), kBlock, true, true, nullptr)};
    std::unique_ptr<keltan::fs::IFile> file{fs->open(bench_file().c_str(), O_RDWR | O_DIRECT)};
    int fd = ::open(bench_file().c_str(), O_RDWR | O_DIRECT);
    ~Target() {
        if (fd >= 0) ::close(fd);
    }
    bool ok(benchmark::State& state) {
        if (file && fd >= 0) return true;
        state.SkipWithError("cannot open the file with O_DIRECT");
        return false;
    }
};

void aligned_reads(benchmark::State& state, bool keltan_side) {
    const size_t size = state.range(0);
    Target t;
    if (!t.ok(state)) return;
    Buffer buf = aligned(size);
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    const uint64_t slots = kFileSize / size;
    for (auto _ : state) {
        off_t offset = (next_random(seed) % slots) * size;
        ssize_t ret = keltan_side ? t.file->pread(buf.get(), size, offset) : ::pread(t.fd, buf.get(), size, offset);
        if (ret != ssize_t(size)) return state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_Aligned4K_keltan(benchmark::State& state) {
    aligned_reads(state, true);
}
void BM_Aligned4K_odirect(benchmark::State& state) {
    aligned_reads(state, false);
}
void BM_Aligned1M_keltan(benchmark::State& state) {
    aligned_reads(state, true);
}
void BM_Aligned1M_odirect(benchmark::State& state) {
    aligned_reads(state, false);
}
BENCHMARK(BM_Aligned4K_keltan)->Arg(4096)->UseRealTime();
BENCHMARK(BM_Aligned4K_odirect)->Arg(4096)->UseRealTime();
BENCHMARK(BM_Aligned1M_keltan)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Aligned1M_odirect)->Arg(1 << 20)->UseRealTime();

// 1000 bytes at offset 100 of a random block.
constexpr size_t kSmall = 1000;
constexpr off_t kInBlock = 100;

// Runs `op(target, buf, block offset)` on random blocks; false is a failure.
template <typename Op>
void small_requests(benchmark::State& state, Op op) {
    Target t;
    if (!t.ok(state)) return;
    char buf[kSmall];
    memset(buf, 'w', kSmall);
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (auto _ : state) {
        if (!op(t, buf, off_t(next_random(seed) % kBlocks) * off_t(kBlock))) return state.SkipWithError("I/O failed");
        benchmark::DoNotOptimize(buf);
    }
    state.SetBytesProcessed(state.iterations() * kSmall);
}

void BM_Unaligned1000Read_keltan(benchmark::State& state) {
    small_requests(state, [](Target& t, char* buf, off_t block) {
        return t.file->pread(buf, kSmall, block + kInBlock) == ssize_t(kSmall);
    });
}

// The bounce by hand: an aligned buffer, an O_DIRECT read of the block, a copy.
void BM_Unaligned1000Read_odirect(benchmark::State& state) {
    small_requests(state, [](Target& t, char* buf, off_t block) {
        Buffer bounce = aligned(kBlock);
        if (::pread(t.fd, bounce.get(), kBlock, block) != ssize_t(kBlock)) return false;
        memcpy(buf, bounce.get() + kInBlock, kSmall);
        return true;
    });
}

void BM_Unaligned1000Write_keltan(benchmark::State& state) {
    small_requests(state, [](Target& t, char* buf, off_t block) {
        return t.file->pwrite(buf, kSmall, block + kInBlock) == ssize_t(kSmall);
    });
}

// The read-modify-write by hand: read the block, patch it, write it back.
void BM_Unaligned1000Write_odirect(benchmark::State& state) {
    small_requests(state, [](Target& t, char* buf, off_t block) {
        Buffer bounce = aligned(kBlock);
        if (::pread(t.fd, bounce.get(), kBlock, block) != ssize_t(kBlock)) return false;
        memcpy(bounce.get() + kInBlock, buf, kSmall);
        return ::pwrite(t.fd, bounce.get(), kBlock, block) == ssize_t(kBlock);
    });
}

BENCHMARK(BM_Unaligned1000Read_keltan)->UseRealTime();
BENCHMARK(BM_Unaligned1000Read_odirect)->UseRealTime();
BENCHMARK(BM_Unaligned1000Write_keltan)->UseRealTime();
BENCHMARK(BM_Unaligned1000Write_odirect)->UseRealTime();

}  // namespace
