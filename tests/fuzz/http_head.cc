// Feeds arbitrary bytes to the HTTP head parser as a peer would send them,
// split into reads of a size taken from the input, then reads whatever body
// the head announces. The part of the message buffer that no read has filled
// is poisoned, so that ASan reports any look past the bytes received.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/net/http/request.h"
#include "keltan/net/http/response.h"
#include "tests/keltan/net/http/scripted_stream.h"

using namespace keltan::net::http;

namespace {

constexpr size_t kCapacity = 8191;

void exercise(Message& m) {
    m.set_state(Message::kHeadSent);
    if (m.receive_header() != 0) return;
    m.headers.get_value("Content-Type");
    m.headers.range();
    m.resource_size();
    char sink[512];
    for (int i = 0; i < 64 && m.read(sink, sizeof(sink)) > 0; ++i) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    default_logger.level = 7;  // silent
    if (size < 1) return 0;
    size_t read_size = (data[0] & 0x7f) + 1;
    bool as_request = data[0] & 0x80;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> reads;
    for (size_t i = 0; i < bytes.size(); i += read_size) reads.push_back(bytes.substr(i, read_size));

    // Every index entry needs a colon in the text; keep their room usable.
    size_t index_room = 8 * (std::count(bytes.begin(), bytes.end(), ':') + 1);
    char* buf = static_cast<char*>(malloc(kCapacity));
    std::unique_ptr<Message> message;
    if (as_request) {
        auto req = std::make_unique<Request>(buf, kCapacity, Verb::GET, "/");
        req->reset();
        message = std::move(req);
    } else {
        message = std::make_unique<Response>(buf, kCapacity);
    }
    if (index_room < kCapacity) ASAN_POISON_MEMORY_REGION(buf, kCapacity - index_room);
    message->set_stream(new keltan::net::http::testing::ScriptedStream(reads), true);
    exercise(*message);
    message.reset();
    ASAN_UNPOISON_MEMORY_REGION(buf, kCapacity);
    free(buf);
    return 0;
}
