/*
 * Serves a message body to its reader, first from bytes that arrived with the head and then from
 * the connection, and refuses calls in the direction a one-way stream lacks. One counter tracks
 * the unread body, prefetched part included, so that reading stops at the body's end and closing
 * can tell how much still sits on the connection.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/net/http/body_stream.h"

namespace keltan::net::http {
namespace {

// A body with more than this left on the connection is not worth draining
// to save the connection.
constexpr uint64_t kMaxDrain = 4096;

}  // namespace

ssize_t ROStream::write(const void*, size_t) {
    errno = ENOSYS;
    return -1;
}

ssize_t ROStream::writev(const iovec*, int) {
    errno = ENOSYS;
    return -1;
}

ssize_t WOStream::read(void*, size_t) {
    errno = ENOSYS;
    return -1;
}

ssize_t WOStream::readv(const iovec*, int) {
    errno = ENOSYS;
    return -1;
}

BodyReadStream::BodyReadStream(ISocketStream* stream, std::span<char> prefetched, uint64_t size)
    : stream_(stream),
      prefetched_(prefetched.data()),
      prefetched_size_(prefetched.size()),
      body_remain_(size),
      until_close_(size == static_cast<uint64_t>(-1)) {}

ssize_t BodyReadStream::read(void* buf, size_t count) {
    // At the end of a body of known length this makes count 0, so the connection is not touched
    // and the call returns 0.
    if (!until_close_) count = std::min<uint64_t>(count, body_remain_);
    auto* out = static_cast<char*>(buf);
    // With 10 bytes prefetched and 50 wanted, 10 are copied here and the other 40 are asked of the
    // connection.
    size_t done = std::min<uint64_t>(count, prefetched_size_);
    if (done > 0) {
        memcpy(out, prefetched_, done);
        prefetched_ += done;
        prefetched_size_ -= done;
    }
    if (done < count) {
        ssize_t r = stream_->read(out + done, count - done);
        if (r < 0) return r;
        // A connection that ends before a body of known length is complete
        // must not look like the end of the body.
        if (r == 0 && done == 0 && !until_close_) LOG_ERROR_RETURN(ECONNRESET, -1, "Peer closed");
        done += r;
    }
    if (!until_close_) body_remain_ -= done;
    return done;
}

ssize_t BodyReadStream::readv(const iovec* iov, int iovcnt) {
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        auto* base = static_cast<char*>(iov[i].iov_base);
        for (size_t got = 0; got < iov[i].iov_len;) {
            ssize_t r = read(base + got, iov[i].iov_len - got);
            if (r < 0) return r;
            // The body may end before the buffers are full; the bytes gathered so far are the
            // result.
            if (r == 0) return total;
            got += r;
            total += r;
        }
    }
    return total;
}

int BodyReadStream::close() {
    if (until_close_) return 0;
    // Prefetched bytes have already left the connection, so only the rest needs draining: 5000
    // unread with 1000 prefetched leaves 4000, within the limit.
    uint64_t left = body_remain_ - prefetched_size_;
    if (left > kMaxDrain) return -1;
    if (left == 0) return 0;
    return stream_->skip_read(left) ? 0 : -1;
}

IStream* new_body_read_stream(ISocketStream* stream, std::span<char> prefetched, uint64_t size) {
    return new BodyReadStream(stream, prefetched, size);
}

}  // namespace keltan::net::http
