// Decodes arbitrary bytes as a chunked body: the first part as the bytes
// that came with the head, the rest from the connection in reads of a size
// taken from the input, consumed with reads of varying size. The decoding
// window is poisoned beyond the bytes received, so that ASan reports any
// look past them.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/net/http/body_stream.h"
#include "tests/keltan/net/http/scripted_stream.h"

using namespace keltan::net::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    default_logger.level = 7;  // silent
    if (size < 2) return 0;
    size_t read_size = data[0] + 1;
    size_t prefetched = std::min<size_t>(data[1] * 4, size - 2);
    prefetched = std::min(prefetched, ChunkedBodyReadStream::kWindowSize);
    const char* text = reinterpret_cast<const char*>(data + 2);
    std::vector<std::string> reads;
    for (size_t i = prefetched; i < size - 2; i += read_size) {
        reads.emplace_back(text + i, std::min(read_size, size - 2 - i));
    }

    char* window = static_cast<char*>(malloc(ChunkedBodyReadStream::kWindowSize));
    memcpy(window, text, prefetched);
    ASAN_POISON_MEMORY_REGION(window + prefetched, ChunkedBodyReadStream::kWindowSize - prefetched);
    {
        keltan::net::http::testing::ScriptedStream peer(reads);
        ChunkedBodyReadStream body(&peer, {window, prefetched});
        std::vector<char> sink(9000);
        size_t want = 1;
        for (int i = 0; i < 1000; ++i) {
            if (body.read(sink.data(), want) <= 0) break;
            want = want * 7 % sink.size() + 1;
        }
        body.close();
    }
    ASAN_UNPOISON_MEMORY_REGION(window, ChunkedBodyReadStream::kWindowSize);
    free(window);
    return 0;
}
