#include <cerrno>

#include "keltan/common/alog.h"
#include "keltan/net/http/body_stream.h"
#include "keltan/net/http/message.h"
#include "keltan/thread/timeout.h"

namespace keltan::net::http {
namespace {

constexpr ssize_t kReceiveSize = 4096;
// A receive needs room for a whole read and a margin for the index.
constexpr int kReceiveRoom = 5121;

}  // namespace

int Message::receive_header(uint64_t timeout) {
    // One deadline for the whole head, so that a peer trickling it in byte by
    // byte cannot stretch it; the stream then keeps `timeout` for the body.
    Timeout deadline(timeout);
    int r;
    do {
        stream_->timeout(deadline.is_never() ? timeout : deadline.timeout());
        r = receive_bytes(stream_);
    } while (r == 2);
    if (r < 0) {
        if (stream_ownership_) stream_->close();
        return r;
    }
    stream_->timeout(timeout);
    if (r == 1) return 1;
    return prepare_body_read_stream();
}

int Message::receive_bytes(ISocketStream* stream) {
    if (buf_capacity_ - buf_size_ < kReceiveRoom) LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    ssize_t rc = stream->recv(buf_ + buf_size_, kReceiveSize, 0);
    if (rc < 0) LOG_ERRNO_RETURN(0, rc, "failed to receive data ", NamedValue("rc", rc));
    if (rc == 0) {
        if (state_ == kInitial) return 1;
        // The errno left over is a wake-up reason, not this failure's cause.
        LOG_ERROR_RETURN(ECONNRESET, -1, "Peer closed");
    }
    return append_bytes(rc);
}

int Message::append_bytes(uint16_t count) {
    if (state_ == kHeadReceived) LOG_ERROR_RETURN(0, -1, "double parse");
    if (buf_size_ + count >= buf_capacity_) LOG_ERROR_RETURN(0, -1, "no buffer");
    // The blank line may straddle the previous end: look 3 bytes back.
    uint16_t from = buf_size_ > 3 ? buf_size_ - 3 : 0;
    size_t blank = std::string_view(buf_ + from, buf_size_ + count - from).find("\r\n\r\n");
    buf_size_ += count;
    if (blank == std::string_view::npos) return 2;
    body_offset_ = from + blank + 4;
    body_prefetched_ = buf_size_ - body_offset_;

    Parser parser{buf_, buf_, buf_ + buf_size_};
    if (parse_start_line(parser) < 0) return -1;
    uint16_t start = parser.pos - buf_;
    reset_headers(start, buf_size_ - start);
    uint16_t buf_cap = headers.capacity(), buf_size = headers.size();
    LOG_DEBUG("add headers: ", NamedValue("buf_cap", buf_cap), NamedValue("buf_size", buf_size));
    if (buf_size > 0 && headers.parse() < 0) LOG_ERRNO_RETURN(0, -1, "failed to parse headers");
    set_close_after();
    if (headers.content_length_overflows()) {
        close_after_ = true;
        LOG_ERROR_RETURN(EBADMSG, -1, "invalid Content-Length");
    }
    // The body is read by the length's leading digits, if any: what follows
    // them on the connection must never pass for the next answer.
    if (headers.content_length_malformed()) close_after_ = true;
    state_ = kHeadReceived;
    LOG_DEBUG("header parsed");
    return 0;
}

void Message::set_close_after() {
    std::string_view connection = headers.get_value("Connection");
    if (connection == "close" || !headers.get_value("Trailer").empty()) {
        close_after_ = true;
    } else {
        close_after_ = version() == "1.0" && connection != "keep-alive";
    }
}

int Message::prepare_body_read_stream() {
    std::span<char> prefetched(buf_ + body_offset_, body_prefetched_);
    if (!is_chunked()) {
        body_stream_.reset(new_body_read_stream(stream_, prefetched, body_size()));
        return 0;
    }
    if (headers.free_space() < ChunkedBodyReadStream::kWindowSize) {
        // The body stays unread on the connection: it must not serve again.
        close_after_ = true;
        LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    }
    body_stream_.reset(new_chunked_body_read_stream(stream_, prefetched));
    return 0;
}

}  // namespace keltan::net::http
