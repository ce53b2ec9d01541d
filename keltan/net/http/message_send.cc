/*
 * Sends a message's head and then its body, with state_ recording how far it has got. The first
 * write may carry the head along in one call; otherwise the head goes out alone and a body writer,
 * chunked or bound to the declared length, takes over. Headers must be complete before the first
 * write or send, since that is when the blank line is added and the head leaves.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "keltan/common/alog.h"
#include "keltan/common/iovector.h"
#include "keltan/net/http/body_stream.h"
#include "keltan/net/http/message.h"

namespace keltan::net::http {
namespace {

// This is 16 times kCopyAlignment; aligned_alloc expects a size that is a multiple of the
// alignment.
constexpr size_t kCopyStep = 64 * 1024;
constexpr size_t kCopyAlignment = 4096;

}  // namespace

ssize_t Message::finish_head() {
    if (headers.find("Connection") == headers.end()) {
        headers.insert("Connection", keep_alive_ ? "keep-alive" : "close");
    }
    if (headers.free_space() < 2) LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    put_text(headers.buf() + headers.size(), "\r\n");
    // The size counts from the start of the buffer, so it includes the start line: header text of
    // 40 bytes starting at offset 17 gives 17 + 40 + 2 = 59. The blank line is not added to
    // headers.size().
    return headers.buf() + headers.size() + 2 - buf_;
}

int Message::send_header(ISocketStream* stream) {
    if (stream) stream_ = stream;
    const ssize_t head_size = finish_head();
    if (head_size < 0) return -1;
    if (stream_->write(buf_, head_size) != head_size) LOG_ERRNO_RETURN(0, -1, "send header failed");
    state_ = kHeadSent;
    return prepare_body_write_stream();
}

// With a Content-Length of 100, a first write of 40 bytes is carried and leaves 60 for the body
// writer, while one of 120 takes the ordinary path. The entry limit keeps the array in
// send_header_with_body from overflowing.
bool Message::can_carry_body(int iovcnt, size_t total) const {
    return state_ < kHeadSent && iovcnt <= kCarriedEntries && !is_chunked() && total <= body_size();
}

// One system call for the head and the first body bytes instead of two: for a
// small response that is half the sends and no wait for the peer between them.
ssize_t Message::send_header_with_body(const iovec* iov, int iovcnt, size_t total) {
    const ssize_t head_size = finish_head();
    if (head_size < 0) return -1;
    iovec all[kCarriedEntries + 1];
    all[0] = {buf_, static_cast<size_t>(head_size)};
    std::copy(iov, iov + iovcnt, all + 1);
    if (stream_->writev(all, iovcnt + 1) != head_size + static_cast<ssize_t>(total))
        LOG_ERRNO_RETURN(0, -1, "send header failed");
    // What is left of the declared length is the body writer's to guard.
    body_stream_.reset(new_body_write_stream(stream_, body_size() - total));
    state_ = kBodyWriting;
    return total;
}
int Message::prepare_body_write_stream() {
    body_stream_.reset(is_chunked() ? new_chunked_body_write_stream(stream_)
                                    : new_body_write_stream(stream_, body_size()));
    return 0;
}

int Message::send() {
    if (state_ < kHeadSent && send_header() < 0) LOG_ERROR_RETURN(0, -1, "send response header failed");
    // Destroying the writer is what ends the body, and a chunked one still uses the connection
    // then, so stream_ must be alive here. Later writes fail with EIO.
    body_stream_.reset();
    return 0;
}

IStream* Message::body_writer() {
    if (state_ < kHeadSent && send_header() < 0) return nullptr;
    state_ = kBodyWriting;
    if (!body_stream_) LOG_ERROR_RETURN(EIO, nullptr, "body not writable");
    return body_stream_.get();
}

ssize_t Message::write(const void* buf, size_t count) {
    const iovec one{const_cast<void*>(buf), count};
    if (can_carry_body(1, count)) return send_header_with_body(&one, 1, count);
    IStream* body = body_writer();
    return body ? body->write(buf, count) : -1;
}

ssize_t Message::writev(const iovec* iov, int iovcnt) {
    // The state is checked first so that entries are summed only while the head is still due. A
    // negative count is left to the body writer.
    if (state_ < kHeadSent && iovcnt >= 0) {
        const size_t total = iov_total(iov, iovcnt);
        if (can_carry_body(iovcnt, total)) return send_header_with_body(iov, iovcnt, total);
    }
    IStream* body = body_writer();
    return body ? body->writev(iov, iovcnt) : -1;
}

ssize_t Message::write_stream(IStream* source, uint64_t size) {
    // Sending the head first means the write calls below always go through the body writer. It
    // also happens for a null source or a size of 0.
    if (state_ < kHeadSent && send_header() < 0) return -1;
    state_ = kBodyWriting;
    if (!source || size == 0) return 0;
    std::unique_ptr<char, decltype(&free)> chunk(static_cast<char*>(aligned_alloc(kCopyAlignment, kCopyStep)),
                                                 &free);
    if (!chunk) LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    uint64_t done = 0;
    while (done < size) {
        // A size of 150,000 is read in steps of at most 65,536, 65,536 and 18,928 bytes. A source
        // that ends early is no error: the caller gets the smaller count.
        ssize_t rc = source->read(chunk.get(), std::min<uint64_t>(kCopyStep, size - done));
        if (rc == 0) break;
        if (rc < 0) LOG_ERROR_RETURN(0, -1, "read stream failed");
        ssize_t wc = write(chunk.get(), rc);
        if (wc != rc) LOG_ERRNO_RETURN(0, -1, "send body failed", NamedValue("rc", rc), NamedValue("wc", wc));
        done += rc;
    }
    return done;
}

}  // namespace keltan::net::http
