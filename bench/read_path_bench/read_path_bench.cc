// A 1 GiB object read front to back by one thread: through the cached reader
// in 128 KiB reads with the default read-ahead (8 MiB chunks, up to 64 of a
// file in flight), beside libcurl fetching the same bytes in one ranged GET
// into a reused 128 KiB buffer. Both read from nginx standing in for the
// bucket, so that the emulator's speed caps neither side; the same pair
// against zelsim follows for its figures. Each case reports its bytes per
// second and peak resident memory (reset before the case, read from VmHWM
// after); the reader's cases also the read-ahead window it reached.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_runtime.h"
#include "bench/peak_rss.h"
#include "bench/store_executors.h"
#include "bench/zel_client_bench/bucket_nginx.h"
#include "src/common/zelfs_log.h"
#include "src/fs/read/zel_cached_reader.h"
#include "src/fs/read/zel_reader.h"
#include "src/fs/zelfs.h"
#include "tests/support/zelsim.h"

namespace {

using namespace ZelFileSystem;

constexpr uint64_t kObjectSize = 1ull << 30;
constexpr size_t kReadSize = 128 << 10;
const std::string kKey = "sequential";
constexpr double kMiB = 1 << 20;
// Enough that the chunk GETs in flight are not served by one core; the one
// GET of libcurl is served by one process either way.
constexpr int kNginxProcesses = 4;

// A server's bucket as a proxied request reaches it.
struct Bucket {
    std::string endpoint;  // the host without the bucket's label
    std::string bucket;
    std::string proxy;
    std::string url() const { return "http://" + bucket + "." + endpoint + "/" + kKey; }
};

// nginx with the object, for the run; null when it cannot start.
BucketNginx* nginx() {
    static std::unique_ptr<BucketNginx> n = [] {
        auto n = std::make_unique<BucketNginx>(kNginxProcesses);
        if (!n->started()) return std::unique_ptr<BucketNginx>();
        n->put_object(kKey, kObjectSize);
        return n;
    }();
    return n.get();
}

const Bucket* nginx_bucket() {
    static const Bucket b = nginx() ? Bucket{kBenchEndpoint, kBenchBucket, nginx()->proxy()} : Bucket{};
    return b.proxy.empty() ? nullptr : &b;
}

// Puts the file as the object with one request; whether it was stored.
bool curl_put_file(const Bucket& b, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    const std::string url = b.url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, b.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(kObjectSize));
    curl_easy_setopt(curl, CURLOPT_READDATA, file);
    long status = 0;
    const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                    (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status == 200);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    std::fclose(file);
    return ok;
}

// zelsim (anonymous, objects in memory) with nginx's file as the object, for
// the run; null when either cannot start.
const Bucket* zelsim_bucket() {
    static std::unique_ptr<zelfs::testing::Zelsim> zelsim;
    static const Bucket b = [] {
        if (!nginx()) return Bucket{};
        zelsim = std::make_unique<zelfs::testing::Zelsim>(
            std::vector<std::string>{"--anonymous", "--bucket", "read"});
        if (!zelsim->started()) return Bucket{};
        Bucket out{"zel.test", "read", zelsim->proxy()};
        return curl_put_file(out, nginx()->path_of(kKey)) ? out : Bucket{};
    }();
    return b.proxy.empty() ? nullptr : &b;
}

// --- cached reader on keltan -------------------------------------------------

void read_with_keltan(benchmark::State& state, const Bucket* b) {
    if (!b) return state.SkipWithError("the server did not start");
    set_zelfs_log_to_stdout(ALOG_WARN);
    reset_peak_rss();
    uint64_t window = 0;
    {
        BenchRuntime runtime;
        ObjStoreOptions o;
        o.endpoint = "http://" + b->endpoint;
        o.bucket = b->bucket;
        o.http_proxy = b->proxy;
        StoreExecutors stores(o);
        ZelFs fs(ZelFsOptions{}, BackgroundVCpuEnv{&stores.env, nullptr}, create_heap_id_manager());
        auto* inode = static_cast<FileInode*>(
            fs.create_new_inode(100, kKey, kObjectSize, timespec{}, INODE_FILE, false, 1, nullptr, "", 0644, 0, 0));
        const std::string path = "/" + kKey;
        std::vector<char> buf(kReadSize);
        for (auto _ : state) {
            std::unique_ptr<IReader> reader = create_zel_reader(&fs, path, inode, true);
            auto* cached = dynamic_cast<ZelCachedReader*>(reader.get());
            if (!cached) {
                state.SkipWithError("no cached reader");
                break;
            }
            bool failed = false;
            for (uint64_t off = 0; off < kObjectSize && !failed; off += kReadSize) {
                failed = reader->pread(buf.data(), kReadSize, off_t(off)) != ssize_t(kReadSize);
            }
            window = std::max(window, cached->prefetch_window());
            reader->close();
            if (failed) {
                state.SkipWithError("read failed");
                break;
            }
        }
        delete inode;
    }
    // The freed read pool stays in the heap: given back, the next case's
    // peak starts from what it uses itself.
    malloc_trim(0);
    state.SetBytesProcessed(int64_t(state.iterations() * kObjectSize));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["window_MiB"] = double(window) / kMiB;
}

// --- libcurl -----------------------------------------------------------------

// The body goes through one buffer of a read's size, over and over.
struct ReusedBuffer {
    std::vector<char> bytes = std::vector<char>(kReadSize);
    uint64_t received = 0;
};

size_t into_buffer(char* data, size_t size, size_t n, void* arg) {
    auto* b = static_cast<ReusedBuffer*>(arg);
    const size_t len = size * n;
    for (size_t done = 0; done < len;) {
        const size_t at = b->received % kReadSize;
        const size_t piece = std::min(len - done, kReadSize - at);
        std::memcpy(b->bytes.data() + at, data + done, piece);
        done += piece;
        b->received += piece;
    }
    return len;
}

void read_with_curl(benchmark::State& state, const Bucket* b) {
    if (!b) return state.SkipWithError("the server did not start");
    reset_peak_rss();
    CURL* curl = curl_easy_init();
    const std::string url = b->url();
    const std::string range = "Range: bytes=0-" + std::to_string(kObjectSize - 1);
    curl_slist* headers = curl_slist_append(nullptr, range.c_str());
    ReusedBuffer buffer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, b->proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(kReadSize));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &into_buffer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer);
    for (auto _ : state) {
        buffer.received = 0;
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 206) ||
            buffer.received != kObjectSize) {
            state.SkipWithError("get failed");
            break;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(int64_t(state.iterations() * kObjectSize));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_SeqReadPrefetch_curl(benchmark::State& state) { read_with_curl(state, nginx_bucket()); }
void BM_SeqReadPrefetch_keltan(benchmark::State& state) { read_with_keltan(state, nginx_bucket()); }
void BM_SeqReadPrefetchZelsim_curl(benchmark::State& state) { read_with_curl(state, zelsim_bucket()); }
void BM_SeqReadPrefetchZelsim_keltan(benchmark::State& state) { read_with_keltan(state, zelsim_bucket()); }

BENCHMARK(BM_SeqReadPrefetch_curl)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqReadPrefetch_keltan)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqReadPrefetchZelsim_curl)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqReadPrefetchZelsim_keltan)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
