// Keep-alive GETs from nginx on loopback: keltan's HTTP client with many
// keltan threads on one vCPU against libcurl's multi interface with as many
// easy handles on one thread. Small: a 1 KiB file over 64 connections,
// counted in requests per second. Large: an 8 MiB file over 8 connections,
// counted in bytes per second.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/net/http/client.h"
#include "keltan/init.h"
#include "keltan/thread/thread.h"
#include "tests/keltan/net/http/nginx_fixture.h"

namespace {

using keltan::net::http::Client;
using keltan::net::http::testing::Nginx;

// Both sides fetch the same URLs from one shared nginx and fill the same two counters, so their
// figures compare directly. run_keltan starts one keltan thread per connection in each iteration,
// and the threads draw requests from a shared count in KeltanBatch until it runs out. run_curl
// keeps its easy handles across iterations and puts a finished one back into the multi handle
// while requests remain. Bodies are counted and dropped, and a failed request marks the whole run
// as an error.
constexpr size_t kSmallSize = 1024;
constexpr size_t kLargeSize = 8 << 20;
// Requests of each connection in one benchmark iteration: enough that the
// start of a batch (making threads and their stacks) weighs little.
constexpr int kSmallRequestsPerConnection = 200;
constexpr int kLargeRequestsPerConnection = 4;

struct Served {
    Nginx nginx;
    std::string small_url, large_url;
};

// One nginx for the whole run, with both files; null when it cannot start.
Served* served() {
    // Built on the first call and then kept, so a failed start is remembered as null and later
    // benchmarks skip too.
    static std::unique_ptr<Served> s = [] {
        auto s = std::make_unique<Served>();
        if (!s->nginx.started()) return std::unique_ptr<Served>();
        s->nginx.put_file("small", kSmallSize);
        s->nginx.put_file("large", kLargeSize);
        std::string base = "http://127.0.0.1:" + std::to_string(s->nginx.port());
        s->small_url = base + "/small";
        s->large_url = base + "/large";
        return s;
    }();
    return s.get();
}

// --- keltan ----------------------------------------------------------------

struct KeltanBatch {
    Client* client;
    const std::string* url;
    // Requests not yet claimed by a thread, shared by the whole batch: 64 * 200 = 12800 at the
    // start of a small iteration.
    std::atomic<int> remaining;
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> failures{0};
};

void* get_until_done(void* arg) {
    auto* batch = static_cast<KeltanBatch*>(arg);
    // One buffer per OS thread, shared by the keltan threads that run on it. They may overwrite
    // each other's data because only the lengths are used, not the contents.
    static thread_local std::vector<char> sink(64 << 10);
    // fetch_sub returns the value before the subtraction, so the thread that sees 1 takes the last
    // request. Each thread then subtracts once more to find out it is done, which leaves the count
    // at -64 with 64 threads.
    while (batch->remaining.fetch_sub(1) > 0) {
        Client::OperationOnStack<16383> op(batch->client, keltan::net::http::Verb::GET, *batch->url);
        if (batch->client->call(&op) != 0 || op.status_code != 200) {
            batch->failures++;
            continue;
        }
        ssize_t n;
        while ((n = op.resp.read(sink.data(), sink.size())) > 0) batch->bytes += n;
        if (n < 0) batch->failures++;
    }
    return nullptr;
}

void run_keltan(benchmark::State& state, const std::string Served::*url, int connections,
                int requests_per_connection) {
    Served* s = served();
    if (!s) return state.SkipWithError("nginx did not start");
    default_logger.level = ALOG_ERROR;
    if (keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}) != 0) return state.SkipWithError("keltan::init failed");
    {
        // The inner block destroys the client before keltan::fini runs.
        std::unique_ptr<Client> client(keltan::net::http::new_http_client());
        uint64_t bytes = 0;
        int failures = 0;
        for (auto _ : state) {
            KeltanBatch batch{client.get(), &(s->*url), connections * requests_per_connection};
            std::vector<keltan::join_handle*> threads;
            for (int i = 0; i < connections; i++) {
                threads.push_back(keltan::thread_enable_join(keltan::thread_create(&get_until_done, &batch)));
            }
            // The threads hold a pointer to batch, which lives on this stack, so all must end
            // before its totals are read and it leaves scope.
            for (auto* th : threads) keltan::thread_join(th);
            bytes += batch.bytes;
            failures += batch.failures;
        }
        if (failures) state.SkipWithError("requests failed");
        state.SetItemsProcessed(state.iterations() * connections * requests_per_connection);
        state.SetBytesProcessed(bytes);
    }
    keltan::fini();
}

// --- libcurl ---------------------------------------------------------------

size_t count_bytes(char*, size_t size, size_t count, void* total) {
    *static_cast<uint64_t*>(total) += size * count;
    // libcurl aborts the transfer if the callback returns a number other than the bytes it was
    // given.
    return size * count;
}

void run_curl(benchmark::State& state, const std::string Served::*url, int connections,
              int requests_per_connection) {
    Served* s = served();
    if (!s) return state.SkipWithError("nginx did not start");
    CURLM* multi = curl_multi_init();
    // Room for one idle connection per handle, so that none is closed between requests for lack of
    // space. The option takes a long through varargs, hence the cast.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
    uint64_t bytes = 0;
    std::vector<CURL*> handles;
    for (int i = 0; i < connections; i++) {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, (s->*url).c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &count_bytes);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
        handles.push_back(easy);
    }
    int failures = 0;
    for (auto _ : state) {
        int remaining = connections * requests_per_connection;
        for (CURL* easy : handles) {
            curl_multi_add_handle(multi, easy);
            remaining--;
        }
        int running = connections;
        while (running > 0) {
            curl_multi_perform(multi, &running);
            int queued;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                if (msg->data.result != CURLE_OK) failures++;
                curl_multi_remove_handle(multi, msg->easy_handle);
                if (remaining > 0) {
                    remaining--;
                    curl_multi_add_handle(multi, msg->easy_handle);
                    // curl_multi_perform set running before this handle went back in. Without the
                    // increment the loop would end early if the last active transfers finished in
                    // the same pass, with requests still to be sent.
                    running++;
                }
            }
            // Sleeps until a socket needs attention, one second at most; skipped once nothing
            // runs, so the batch ends at once.
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    if (failures) state.SkipWithError("requests failed");
    state.SetItemsProcessed(state.iterations() * connections * requests_per_connection);
    state.SetBytesProcessed(bytes);
    for (CURL* easy : handles) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
}

void BM_GetSmall_keltan(benchmark::State& state) {
    run_keltan(state, &Served::small_url, 64, kSmallRequestsPerConnection);
}
void BM_GetSmall_curl(benchmark::State& state) {
    run_curl(state, &Served::small_url, 64, kSmallRequestsPerConnection);
}
void BM_GetLarge_keltan(benchmark::State& state) {
    run_keltan(state, &Served::large_url, 8, kLargeRequestsPerConnection);
}
void BM_GetLarge_curl(benchmark::State& state) {
    run_curl(state, &Served::large_url, 8, kLargeRequestsPerConnection);
}

BENCHMARK(BM_GetSmall_keltan)->UseRealTime();
BENCHMARK(BM_GetSmall_curl)->UseRealTime();
BENCHMARK(BM_GetLarge_keltan)->UseRealTime();
BENCHMARK(BM_GetLarge_curl)->UseRealTime();

}  // namespace
