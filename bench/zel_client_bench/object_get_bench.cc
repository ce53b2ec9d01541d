// Object reads from nginx standing in for the bucket, reached through the
// proxy setting: the zel client with keltan threads on one vCPU against
// libcurl's multi interface with as many easy handles on one thread, both
// sending the same request line and headers through the same proxy.
// Ranged: 8 MiB ranges over 8 connections, in bytes per second. Small: HEAD
// and 4 KiB ranged GETs over 64 connections, in requests per second.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/uio.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/zel_client_bench/bucket_nginx.h"
#include "keltan/common/alog.h"
#include "keltan/init.h"
#include "keltan/thread/thread.h"
#include "store/zel_client.h"

namespace {

using keltan::objstore_from_keltan::Client;
using keltan::objstore_from_keltan::ClientOptions;
using keltan::objstore_from_keltan::ObjectHeaderMeta;

// The shift gives 8388608 bytes. With 8 connections and 4 requests on each, one iteration moves
// 256 MiB.
constexpr size_t kLargeRange = 8 << 20;
constexpr int kLargeConnections = 8;
constexpr size_t kSmallRange = 4 << 10;
constexpr int kSmallConnections = 64;
// Requests of each connection in one iteration: enough that making threads
// and their stacks weighs little.
constexpr int kLargeRequestsPerConnection = 4;
// With 64 connections this makes 12800 requests an iteration, or 50 MiB when each is a 4 KiB
// range.
constexpr int kSmallRequestsPerConnection = 200;
const std::string kLargeKey = "large", kSmallKey = "small";

enum class Kind { kHead, kRange };

// One case's requests: connection i always asks for range i of its object.
struct Shape {
    Kind kind;
    // Points at one of the key constants above, which live as long as the program.
    const std::string* key;
    size_t range;
    int connections;
    int requests_per_connection;
};

const Shape kRangedGet{Kind::kRange, &kLargeKey, kLargeRange, kLargeConnections, kLargeRequestsPerConnection};
const Shape kGetSmall{Kind::kRange, &kSmallKey, kSmallRange, kSmallConnections, kSmallRequestsPerConnection};
// A HEAD has no body, so its range is 0 and both runners make empty buffers for it.
const Shape kHeadSmall{Kind::kHead, &kSmallKey, 0, kSmallConnections, kSmallRequestsPerConnection};

// One nginx for the whole run; null when it cannot start.
BucketNginx* nginx() {
    // The result of the first call is kept, a null one too: after a failed start, later benchmarks
    // skip themselves without trying again.
    static std::unique_ptr<BucketNginx> n = [] {
        auto n = std::make_unique<BucketNginx>();
        if (!n->started()) return std::unique_ptr<BucketNginx>();
        // Each object is exactly as long as all its connections' ranges together, so the last
        // connection's range ends on the last byte: 64 MiB for the large object, 256 KiB for the
        // small one.
        n->put_object(kLargeKey, kLargeRange * kLargeConnections);
        n->put_object(kSmallKey, kSmallRange * kSmallConnections);
        return n;
    }();
    return n.get();
}

// --- zel client on keltan --------------------------------------------------

struct KeltanConnection {
    // Shared by all connections and owned by run_keltan(), which joins the threads before it lets
    // go of the client.
    Client* client;
    const Shape* shape;
    int index;
    std::vector<char> buffer;
    // This and `failures` add up over all iterations and are read only after the last join. Each
    // thread writes only to its own connection's counters.
    uint64_t bytes = 0;
    int failures = 0;
};

// Body of one keltan thread: sends its connection's requests one after another, so the number of
// threads is the number of requests in flight. A failure is counted and the loop goes on.
void* request_repeatedly(void* arg) {
    auto* c = static_cast<KeltanConnection*>(arg);
    const Shape& s = *c->shape;
    for (int i = 0; i < s.requests_per_connection; i++) {
        if (s.kind == Kind::kHead) {
            ObjectHeaderMeta meta;
            if (c->client->head_object(*s.key, meta) != 0) c->failures++;
            continue;
        }
        // Made anew for each request over the same buffer, so a response overwrites the one before
        // it.
        iovec iov{c->buffer.data(), s.range};
        ssize_t n = c->client->get_object_range(*s.key, &iov, 1, static_cast<int64_t>(c->index * s.range), nullptr);
        // A short read counts as a failure just as a negative result does, and then adds nothing
        // to the byte count.
        if (n != static_cast<ssize_t>(s.range)) c->failures++;
        else c->bytes += n;
    }
    return nullptr;
}

// Runs one shape through the zel client: starts keltan, makes the client and per-connection state
// once, then in each iteration starts a thread for each connection and waits for them all.
void run_keltan(benchmark::State& state, const Shape& s) {
    BucketNginx* n = nginx();
    if (!n) return state.SkipWithError("nginx did not start");
    default_logger.level = ALOG_ERROR;
    if (keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}) != 0) return state.SkipWithError("keltan::init failed");
    {
        // The block around this ends before keltan::fini(), so that the client is destroyed while
        // the runtime it works on is still up.
        ClientOptions options;
        options.endpoint = std::string("http://") + kBenchEndpoint;
        options.bucket = kBenchBucket;
        options.http_proxy = n->proxy();
        // Without retries a failed request shows up as a failure and not as a slower result.
        options.retry_times = 0;
        std::unique_ptr<Client> client(keltan::objstore_from_keltan::new_zel_client(options, nullptr));
        std::vector<KeltanConnection> connections;
        for (int i = 0; i < s.connections; i++) {
            // The vector may move its elements while it grows. Their addresses are taken only in
            // the timed loop, when it has its final size.
            connections.push_back({client.get(), &s, i, std::vector<char>(s.range)});
        }
        for (auto _ : state) {
            std::vector<keltan::join_handle*> threads;
            for (auto& c : connections) {
                threads.push_back(keltan::thread_enable_join(keltan::thread_create(&request_repeatedly, &c)));
            }
            // An iteration lasts until its slowest connection is done, and no thread outlives it.
            for (auto* th : threads) keltan::thread_join(th);
        }
        uint64_t bytes = 0;
        int failures = 0;
        for (auto& c : connections) {
            bytes += c.bytes;
            failures += c.failures;
        }
        if (failures) state.SkipWithError("requests failed");
        state.SetItemsProcessed(state.iterations() * s.connections * s.requests_per_connection);
        state.SetBytesProcessed(bytes);
    }
    keltan::fini();
}

// --- libcurl -----------------------------------------------------------------

struct CurlConnection {
    CURL* easy = nullptr;
    // libcurl keeps the pointer and does not copy the list, so it must stay until the handle is
    // done with it.
    curl_slist* headers = nullptr;
    std::vector<char> buffer;
    size_t filled = 0;
};

// libcurl's write callback, which may be called many times for one body and appends each part.
// Returning less than it was given makes libcurl fail the transfer, so a body longer than the
// range is an error: with 4000 of 4096 bytes filled, a part of 200 is refused.
size_t copy_body(char* data, size_t size, size_t count, void* arg) {
    auto* c = static_cast<CurlConnection*>(arg);
    size_t n = size * count;
    if (c->filled + n > c->buffer.size()) return 0;
    std::memcpy(c->buffer.data() + c->filled, data, n);
    c->filled += n;
    return n;
}

// Drives all easy handles from this one thread. A finished handle is checked and started again at
// once while requests remain, which keeps the number in flight at s.connections until the
// iteration runs out.
void run_curl(benchmark::State& state, const Shape& s) {
    BucketNginx* n = nginx();
    if (!n) return state.SkipWithError("nginx did not start");
    const std::string url = std::string("http://") + kBenchBucket + "." + kBenchEndpoint + "/" + *s.key;
    const std::string proxy = n->proxy();
    CURLM* multi = curl_multi_init();
    // Lets the multi handle keep one idle connection for every easy handle, so that requests reuse
    // connections and do not pay for new ones.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(s.connections));
    // Made at full size at once: the handles store pointers to these elements, which must not
    // move.
    std::vector<CurlConnection> connections(s.connections);
    for (int i = 0; i < s.connections; i++) {
        CurlConnection& c = connections[i];
        c.easy = curl_easy_init();
        c.buffer.resize(s.range);
        curl_easy_setopt(c.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c.easy, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(c.easy, CURLOPT_USERAGENT, "Keltan-ObjStore-Client");
        // The same headers as the client sends: no Accept, its Connection
        // instead of Proxy-Connection, and the range.
        c.headers = curl_slist_append(c.headers, "Accept:");
        // A name with nothing after the colon tells libcurl to leave out the header it would add
        // itself.
        c.headers = curl_slist_append(c.headers, "Proxy-Connection:");
        c.headers = curl_slist_append(c.headers, "Connection: keep-alive");
        if (s.kind == Kind::kHead) {
            curl_easy_setopt(c.easy, CURLOPT_NOBODY, 1L);
        } else {
            // Both ends of an HTTP range are inclusive, hence the - 1: connection 2 with 4096-byte
            // ranges asks for bytes=8192-12287.
            std::string range = "Range: bytes=" + std::to_string(i * s.range) + "-" +
                                std::to_string((i + 1) * s.range - 1);
            c.headers = curl_slist_append(c.headers, "x-zel-range-behavior: standard");
            c.headers = curl_slist_append(c.headers, range.c_str());
        }
        curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, c.headers);
        curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, &copy_body);
        curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &c);
        // Lets the completion loop get from a finished easy handle back to its connection.
        curl_easy_setopt(c.easy, CURLOPT_PRIVATE, &c);
    }
    uint64_t bytes = 0;
    int failures = 0;
    for (auto _ : state) {
        // Counts the requests not yet started. For the small shapes it begins at 12800 and is
        // 12736 once the first 64 are added.
        int remaining = s.connections * s.requests_per_connection;
        for (auto& c : connections) {
            c.filled = 0;
            curl_multi_add_handle(multi, c.easy);
            remaining--;
        }
        int running = s.connections;
        while (running > 0) {
            curl_multi_perform(multi, &running);
            int queued;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CurlConnection* c = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c);
                long status = 0;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                // A range must be answered with 206 and fill the buffer. A 200 would mean that the
                // server ignored the range.
                bool ok = msg->data.result == CURLE_OK &&
                          (s.kind == Kind::kHead ? status == 200 : status == 206 && c->filled == s.range);
                if (!ok) failures++;
                bytes += c->filled;
                c->filled = 0;
                curl_multi_remove_handle(multi, msg->easy_handle);
                // The remaining requests are one common pool, so a fast connection may send more
                // than requests_per_connection; the total is the same as on the keltan side.
                if (remaining > 0) {
                    remaining--;
                    curl_multi_add_handle(multi, msg->easy_handle);
                    // curl_multi_perform() set the count before this handle came back. Without the
                    // correction the loop could end with requests still to send, when all
                    // transfers finish in the same round.
                    running++;
                }
            }
            // Sleeps until a socket is ready, for a second at most; libcurl returns earlier when
            // one of its own timers is due. Skipped when nothing is running, as there would be
            // nothing to wait for.
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    if (failures) state.SkipWithError("requests failed");
    state.SetItemsProcessed(state.iterations() * s.connections * s.requests_per_connection);
    state.SetBytesProcessed(bytes);
    // Each handle has left the multi handle by now, since an iteration ends only when all its
    // transfers are done. The header list is freed after the handle that points to it.
    for (auto& c : connections) {
        curl_easy_cleanup(c.easy);
        curl_slist_free_all(c.headers);
    }
    curl_multi_cleanup(multi);
}

void BM_ZelRangedGet_keltan(benchmark::State& state) { run_keltan(state, kRangedGet); }
void BM_ZelRangedGet_curl(benchmark::State& state) { run_curl(state, kRangedGet); }
void BM_ZelHeadSmall_keltan(benchmark::State& state) { run_keltan(state, kHeadSmall); }
void BM_ZelHeadSmall_curl(benchmark::State& state) { run_curl(state, kHeadSmall); }
void BM_ZelGetSmall_keltan(benchmark::State& state) { run_keltan(state, kGetSmall); }
void BM_ZelGetSmall_curl(benchmark::State& state) { run_curl(state, kGetSmall); }

// Rates are taken from wall-clock time: these benchmarks spend much of it waiting for nginx, which
// the CPU time of this thread would not show.
BENCHMARK(BM_ZelRangedGet_keltan)->UseRealTime();
BENCHMARK(BM_ZelRangedGet_curl)->UseRealTime();
BENCHMARK(BM_ZelHeadSmall_keltan)->UseRealTime();
BENCHMARK(BM_ZelHeadSmall_curl)->UseRealTime();
BENCHMARK(BM_ZelGetSmall_keltan)->UseRealTime();
BENCHMARK(BM_ZelGetSmall_curl)->UseRealTime();

}  // namespace
