// Parsing and indexing a typical object-store response head: keltan's
// Response (start line, headers and their sorted index in the message
// buffer) against the Node.js http-parser, whose reported headers are
// recorded into a small index. Both then look one header up. The counter
// allocs_per_parse counts heap allocations inside the timed loop.
#include <benchmark/benchmark.h>
#include <http_parser.h>
#include <strings.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/net/http/response.h"

// A replacement malloc counts its calls in g_allocations, and an AllocationCounter around each
// timed loop turns the growth of that count into a per-iteration figure. Both benchmarks parse the
// same kHead and look up Content-Length. The keltan Response works on a copy of the head in the
// buffer it was given; http_parser calls back into ParsedHead, which keeps views into kHead in a
// fixed array. After its loop each benchmark checks that the last parse found 11 headers.
extern "C" void* __libc_malloc(size_t size);

namespace {

// Constant-initialised, so it is ready for allocations made before main by other static
// initialisers.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Every allocation of the process passes here (operator new calls malloc).
extern "C" void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

// Holds 11 headers, the number both benchmarks check for, so a header added here means changing
// those checks too.
constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\n"
    "Server: ZelStore\r\n"
    "Date: Wed, 16 Dec 2026 05:00:00 GMT\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 1048576\r\n"
    "Connection: keep-alive\r\n"
    "Accept-Ranges: bytes\r\n"
    "ETag: \"5d41402abc4b2a76b9719d911017c592\"\r\n"
    "Last-Modified: Tue, 15 Dec 2026 12:00:00 GMT\r\n"
    "x-zel-request-id: 6F1A2B3C4D5E6F708192A3B4\r\n"
    "x-zel-hash-crc64ecma: 1234567890123456789\r\n"
    "x-zel-object-type: Normal\r\n"
    "\r\n";

class AllocationCounter {
public:
    explicit AllocationCounter(benchmark::State& state) : state_(state), start_(g_allocations.load()) {}
    ~AllocationCounter() {
        // kAvgIterations divides by the iteration count: 3000 allocations over 1000 iterations
        // show as 3.
        state_.counters["allocs_per_parse"] = benchmark::Counter(
            static_cast<double>(g_allocations.load() - start_), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    uint64_t start_;
};

void BM_ParseResponseHead_keltan(benchmark::State& state) {
    default_logger.level = ALOG_ERROR;
    std::vector<char> buf(16383);
    keltan::net::http::Response resp(buf.data(), buf.size());
    memcpy(buf.data(), kHead.data(), kHead.size());
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            // The head stays where a receive put it; reset forgets the parse.
            resp.reset();
            if (resp.append_bytes(kHead.size()) != 0) state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(resp.headers.get_value("Content-Length"));
        }
    }
    if (resp.headers.kv_size() != 11) state.SkipWithError("wrong header count");
}
BENCHMARK(BM_ParseResponseHead_keltan);

struct ParsedHead {
    std::array<std::pair<std::string_view, std::string_view>, 32> headers;
    size_t count = 0;

    std::string_view get_value(std::string_view name) const {
        for (size_t i = 0; i < count; ++i) {
            auto& [n, v] = headers[i];
            // The names are not null-terminated, so the lengths must match before strncasecmp
            // reads them. For Content-Length the three headers ahead differ in length, and only
            // the fourth is compared letter by letter.
            if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
        }
        return {};
    }
};

int on_header_field(http_parser* p, const char* at, size_t length) {
    auto* head = static_cast<ParsedHead*>(p->data);
    // A nonzero return stops the parser, so http_parser_execute reports fewer bytes than it was
    // given and the run fails.
    if (head->count == head->headers.size()) return 1;
    head->headers[head->count++].first = {at, length};
    return 0;
}

int on_header_value(http_parser* p, const char* at, size_t length) {
    auto* head = static_cast<ParsedHead*>(p->data);
    // The field callback has already advanced count, so the value belongs to the entry before it.
    head->headers[head->count - 1].second = {at, length};
    return 0;
}

void BM_ParseResponseHead_http_parser(benchmark::State& state) {
    http_parser_settings settings{};
    settings.on_header_field = on_header_field;
    settings.on_header_value = on_header_value;
    http_parser parser;
    ParsedHead head;
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            // Without this the entries would pile up, 11 for each parse, and the third parse would
            // run out of the 32 slots.
            head.count = 0;
            http_parser_init(&parser, HTTP_RESPONSE);
            parser.data = &head;
            size_t parsed = http_parser_execute(&parser, &settings, kHead.data(), kHead.size());
            if (parsed != kHead.size()) state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(head.get_value("Content-Length"));
        }
    }
    if (head.count != 11) state.SkipWithError("wrong header count");
}
BENCHMARK(BM_ParseResponseHead_http_parser);

}  // namespace
