// Uploading to zelsim (anonymous, objects on tmpfs), each case beside libcurl
// putting the same bytes as one request; all report bytes per second and
// their peak resident memory (reset before the case, read from VmHWM after).
// - 1 GiB through the streaming writer fed 1 MiB pwrite calls with the
//   default buffer size and upload concurrency, then flushed.
// - A 512 MiB object under random write, staged under /tmp: one 4 KiB write
//   in every 64 MiB then the flush (sparse), or every byte rewritten in
//   1 MiB writes then the flush (full).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_runtime.h"
#include "bench/peak_rss.h"
#include "bench/store_executors.h"
#include "src/common/zelfs_log.h"
#include "src/fs/write/zel_random_writer.h"
#include "src/fs/write/zel_streaming_writer.h"
#include "src/fs/zelfs.h"
#include "store/zel_store.h"
#include "tests/support/zelsim.h"

namespace {

using namespace ZelFileSystem;

constexpr uint64_t kObjectSize = 1ull << 30;
constexpr uint64_t kRandomObjectSize = 512ull << 20;
constexpr uint64_t kWriteSize = 1 << 20;
const char* const kBucket = "upload";

// One emulator for the run, keeping its objects in a directory on tmpfs that
// goes with it.
struct Emulator {
    Emulator() {
        char tmpl[] = "/dev/shm/upload_bench.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        zelsim = std::make_unique<zelfs::testing::Zelsim>(
            std::vector<std::string>{"--anonymous", "--bucket", kBucket, "--data-dir", dir});
    }
    ~Emulator() {
        zelsim.reset();
        if (!dir.empty()) {
            nftw(
                dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    std::string dir;
    std::unique_ptr<zelfs::testing::Zelsim> zelsim;
};

// Null when it cannot start.
zelfs::testing::Zelsim* zelsim() {
    static Emulator e;
    return e.zelsim && e.zelsim->started() ? e.zelsim.get() : nullptr;
}

// The 1 MiB that every write sends, again and again.
const std::string& chunk() {
    static const std::string c = [] {
        std::string s(kWriteSize, '\0');
        for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 131 + i / 4093) & 0xff);
        return s;
    }();
    return c;
}

// The mean time the emulator took to answer a completion (it joins and
// hashes every part again), from its request log.
double mean_completion_ms() {
    std::istringstream log(zelsim()->log_text());
    double sum = 0;
    int n = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("\"method\": \"POST\"") == std::string::npos || line.find("uploadId=") == std::string::npos) {
            continue;
        }
        const size_t at = line.find("\"elapsed_ms\": ");
        if (at == std::string::npos) continue;
        sum += std::strtod(line.c_str() + at + 14, nullptr);
        ++n;
    }
    return n ? sum / n : 0;
}

// --- streaming writer on keltan ---------------------------------------------

// The bench bucket through the emulator.
ObjStoreOptions bench_store_options() {
    ObjStoreOptions o;
    o.endpoint = "http://zel.test";
    o.bucket = kBucket;
    o.http_proxy = zelsim()->proxy();
    return o;
}

void BM_StreamingUpload_keltan(benchmark::State& state) {
    if (!zelsim()) return state.SkipWithError("zelsim did not start");
    set_zelfs_log_to_stdout(ALOG_WARN);
    reset_peak_rss();
    BenchRuntime runtime;
    StoreExecutors stores(bench_store_options());
    ZelFs fs(ZelFsOptions{}, BackgroundVCpuEnv{&stores.env, nullptr}, create_heap_id_manager());
    auto* inode = static_cast<FileInode*>(
        fs.create_new_inode(100, "keltan", 0, timespec{}, INODE_FILE, false, 1, nullptr, "", 0644, 0, 0));
    const std::string path = "/keltan";
    for (auto _ : state) {
        inode->size = 0;
        ZelStreamingWriter writer(&fs, path, inode, O_WRONLY | O_CREAT);
        if (writer.open() < 0) return state.SkipWithError("open failed");
        for (uint64_t off = 0; off < kObjectSize; off += kWriteSize) {
            if (writer.pwrite(kWriteSize, int64_t(off), chunk().data(), nullptr, &path) != ssize_t(kWriteSize)) {
                return state.SkipWithError("write failed");
            }
        }
        if (writer.flush() < 0) return state.SkipWithError("flush failed");
    }
    delete inode;
    state.SetBytesProcessed(int64_t(state.iterations() * kObjectSize));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["completion_ms"] = mean_completion_ms();
}

// --- libcurl -----------------------------------------------------------------

struct CurlBody {
    uint64_t size = 0;
    uint64_t sent = 0;
};

size_t read_body(char* out, size_t size, size_t n, void* arg) {
    auto* body = static_cast<CurlBody*>(arg);
    size_t room = std::min<uint64_t>(size * n, body->size - body->sent);
    size_t done = 0;
    while (done < room) {
        const size_t at = (body->sent + done) % kWriteSize;
        const size_t piece = std::min(room - done, kWriteSize - at);
        std::memcpy(out + done, chunk().data() + at, piece);
        done += piece;
    }
    body->sent += done;
    return done;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Puts `size` bytes of the pattern under key once per iteration (once when
// state is null); false when a put failed.
bool curl_put(benchmark::State* state, const std::string& key, uint64_t size) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    const std::string url = std::string("http://") + kBucket + ".zel.test/" + key;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, zelsim()->proxy().c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
    auto put_once = [&] {
        CurlBody body{size, 0};
        curl_easy_setopt(curl, CURLOPT_READDATA, &body);
        long status = 0;
        return curl_easy_perform(curl) == CURLE_OK &&
               (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status == 200);
    };
    bool ok = true;
    if (!state) {
        ok = put_once();
    } else {
        for (auto _ : *state) {
            if (!put_once()) {
                state->SkipWithError("put failed");
                ok = false;
                break;
            }
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ok;
}

void BM_StreamingUpload_curl(benchmark::State& state) {
    if (!zelsim()) return state.SkipWithError("zelsim did not start");
    reset_peak_rss();
    curl_put(&state, "curl", kObjectSize);
    state.SetBytesProcessed(int64_t(state.iterations() * kObjectSize));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// --- random writer on keltan ---------------------------------------------------

// Rewrites `stride`-spaced pieces of `piece` bytes of a 512 MiB object put
// beforehand, then flushes; the time covers the writes (with the fetches of
// the chunks they cover in part) and the flush.
void random_write_flush(benchmark::State& state, uint64_t piece, uint64_t stride) {
    if (!zelsim()) return state.SkipWithError("zelsim did not start");
    const std::string key = "random" + std::to_string(piece);
    if (!curl_put(nullptr, key, kRandomObjectSize)) return state.SkipWithError("seeding put failed");
    set_zelfs_log_to_stdout(ALOG_WARN);
    reset_peak_rss();
    char staging[] = "/tmp/upload_bench_staging.XXXXXX";
    if (!mkdtemp(staging)) return state.SkipWithError("no staging directory");
    {
        BenchRuntime runtime;
        StoreExecutors stores(bench_store_options());
        ZelFsOptions fo;
        fo.temp_dir = staging;
        fo.temp_dir_free_bytes = 0;
        fo.upload_concurrency = 8;  // the random-write mode's default
        ZelFs fs(fo, BackgroundVCpuEnv{&stores.env, nullptr}, create_heap_id_manager());
        auto* inode = static_cast<FileInode*>(
            fs.create_new_inode(100, key, 0, timespec{}, INODE_FILE, false, 1, nullptr, "", 0644, 0, 0));
        const std::string path = "/" + key;
        for (auto _ : state) {
            inode->size = int64_t(kRandomObjectSize);
            ZelRandomWriter writer(&fs, path, inode, O_WRONLY);
            if (writer.open() < 0) {
                state.SkipWithError("open failed");
                break;
            }
            const char* failed = nullptr;
            for (uint64_t off = 0; off < kRandomObjectSize && !failed; off += stride) {
                if (writer.pwrite(piece, int64_t(off), chunk().data(), nullptr, &path) != ssize_t(piece)) {
                    failed = "write failed";
                }
            }
            if (!failed && writer.flush() < 0) failed = "flush failed";
            writer.close();
            if (failed) {
                state.SkipWithError(failed);
                break;
            }
        }
        delete inode;
    }
    ::rmdir(staging);
    state.SetBytesProcessed(int64_t(state.iterations() * kRandomObjectSize));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["completion_ms"] = mean_completion_ms();
}

void BM_RandomWriteFlushSparse_keltan(benchmark::State& state) { random_write_flush(state, 4096, 64ull << 20); }

void BM_RandomWriteFlushFull_keltan(benchmark::State& state) { random_write_flush(state, kWriteSize, kWriteSize); }

void BM_RandomWriteFlush_curl(benchmark::State& state) {
    if (!zelsim()) return state.SkipWithError("zelsim did not start");
    reset_peak_rss();
    curl_put(&state, "curl_random", kRandomObjectSize);
    state.SetBytesProcessed(int64_t(state.iterations() * kRandomObjectSize));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_StreamingUpload_keltan)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingUpload_curl)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomWriteFlushSparse_keltan)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomWriteFlushFull_keltan)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomWriteFlush_curl)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
