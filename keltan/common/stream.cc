/*
 * Drains a stream into one malloc'ed buffer, reading until it is full or read() returns 0, and
 * growing it between rounds.
 */
#include "keltan/common/stream.h"

#include <algorithm>
#include <cstdlib>

#include "keltan/common/alog.h"

IStream::ReadAll IStream::readall(size_t max_size, size_t initial_size) {
    ReadAll result;
    size_t capacity = initial_size;
    auto* buf = static_cast<char*>(malloc(capacity));
    if (!buf) LOG_ERROR_RETURN(ENOBUFS, result, "failed to malloc(", capacity, ")");
    result.ptr = buf;
    size_t count = 0;
    while (true) {
        while (count < capacity) {
            ssize_t n = read(buf + count, capacity - count);
            if (n < 0) {
                // The partial buffer stays in result.ptr, so the caller has it to free after a
                // failure too.
                result.size = -static_cast<ssize_t>(count);
                LOG_ERRNO_RETURN(0, result, "failed to read from stream");
            }
            if (n == 0) {
                result.size = count;
                return result;
            }
            count += n;
        }
        // Set for the two error returns below; if the buffer grows instead, a later return
        // overwrites it.
        result.size = -static_cast<ssize_t>(count);
        if (capacity >= max_size)
            LOG_ERROR_RETURN(ENOBUFS, result, "content size in stream exceeds upper limit ", max_size);
        // An empty initial buffer must still grow, or the loop would never end.
        size_t grown = std::min(std::max<size_t>(capacity * 2, 1), max_size);
        // A failed realloc leaves the old block allocated, and result.ptr still points to it.
        auto* bigger = static_cast<char*>(realloc(buf, grown));
        if (!bigger) LOG_ERROR_RETURN(ENOBUFS, result, "failed to realloc(", grown, ")");
        result.ptr = buf = bigger;
        capacity = grown;
    }
}
