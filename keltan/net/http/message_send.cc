#include <cerrno>
#include <cstdlib>
#include <memory>

#include "keltan/common/alog.h"
#include "keltan/net/http/body_stream.h"
#include "keltan/net/http/message.h"

namespace keltan::net::http {
namespace {

constexpr size_t kCopyStep = 64 * 1024;
constexpr size_t kCopyAlignment = 4096;

}  // namespace

int Message::send_header(ISocketStream* stream) {
    if (stream) stream_ = stream;
    if (headers.find("Connection") == headers.end()) {
        headers.insert("Connection", keep_alive_ ? "keep-alive" : "close");
    }
    if (headers.free_space() < 2) LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    put_text(headers.buf() + headers.size(), "\r\n");
    ssize_t head_size = headers.buf() + headers.size() + 2 - buf_;
    if (stream_->write(buf_, head_size) != head_size) LOG_ERRNO_RETURN(0, -1, "send header failed");
    state_ = kHeadSent;
    return prepare_body_write_stream();
}

int Message::prepare_body_write_stream() {
    body_stream_.reset(is_chunked() ? new_chunked_body_write_stream(stream_)
                                    : new_body_write_stream(stream_, body_size()));
    return 0;
}

int Message::send() {
    if (state_ < kHeadSent && send_header() < 0) LOG_ERROR_RETURN(0, -1, "send response header failed");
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
    IStream* body = body_writer();
    return body ? body->write(buf, count) : -1;
}

ssize_t Message::writev(const iovec* iov, int iovcnt) {
    IStream* body = body_writer();
    return body ? body->writev(iov, iovcnt) : -1;
}

ssize_t Message::write_stream(IStream* source, uint64_t size) {
    if (state_ < kHeadSent && send_header() < 0) return -1;
    state_ = kBodyWriting;
    if (!source || size == 0) return 0;
    std::unique_ptr<char, decltype(&free)> chunk(static_cast<char*>(aligned_alloc(kCopyAlignment, kCopyStep)),
                                                 &free);
    if (!chunk) LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    uint64_t done = 0;
    while (done < size) {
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
