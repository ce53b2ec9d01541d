#include <algorithm>
#include <cerrno>
#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/net/http/body_stream.h"
#include "keltan/net/http/digits.h"

namespace keltan::net::http {
namespace {

// After the size, a chunk-size line may hold blanks and an extension.
bool is_chunk_size_tail(std::string_view rest) {
    return rest.empty() || rest[0] == ';' || rest[0] == ' ' || rest[0] == '\t';
}

}  // namespace

ChunkedBodyReadStream::ChunkedBodyReadStream(ISocketStream* stream, std::span<char> prefetched)
    : BodyReadStream(stream, prefetched, 0), chunk_buf_(prefetched.data()), window_size_(prefetched.size()) {}

ssize_t ChunkedBodyReadStream::read(void* buf, size_t count) {
    auto* out = static_cast<char*>(buf);
    size_t done = 0;
    while (done < count && !finished_) {
        if (chunk_remain_ == 0) {
            if (next_chunk_size() < 0) return -1;
            continue;
        }
        ssize_t n = copy_chunk_data(out + done, count - done);
        if (n < 0) return n;
        if (n == 0) {
            // The connection ended inside a chunk: the body is incomplete.
            if (done > 0) return done;
            LOG_ERROR_RETURN(ECONNRESET, -1, "Peer closed");
        }
        done += n;
    }
    return done;
}

// Data of the current chunk: from the window while it holds some, else
// straight from the connection into the caller's buffer.
ssize_t ChunkedBodyReadStream::copy_chunk_data(char* out, size_t count) {
    uint64_t want = std::min<uint64_t>(count, chunk_remain_);
    ssize_t n;
    if (cursor_ < window_size_) {
        n = std::min(want, window_size_ - cursor_);
        memcpy(out, chunk_buf_ + cursor_, n);
        cursor_ += n;
    } else {
        LOG_DEBUG("read from stream count ", want);
        n = stream_->read(out, want);
        if (n <= 0) return n;
    }
    chunk_remain_ -= n;
    return n;
}

// Reads lines until one gives the next chunk's size or ends the body.
int ChunkedBodyReadStream::next_chunk_size() {
    for (;;) {
        std::string_view unread(chunk_buf_ + cursor_, window_size_ - cursor_);
        size_t line_end = unread.find("\r\n");
        if (line_end != std::string_view::npos) {
            cursor_ += line_end + 2;
            // The empty line is the one that closes the previous chunk's data.
            if (line_end == 0) continue;
            return parse_chunk_line(unread.substr(0, line_end));
        }
        memmove(chunk_buf_, unread.data(), unread.size());
        window_size_ = unread.size();
        cursor_ = 0;
        if (window_size_ == kWindowSize) LOG_ERROR_RETURN(EBADMSG, -1, "chunk size line too long");
        ssize_t r = stream_->recv(chunk_buf_ + window_size_, kWindowSize - window_size_, 0);
        if (r < 0) return -1;
        if (r == 0) LOG_ERROR_RETURN(0, -1, "Peer closed");
        window_size_ += r;
    }
}

int ChunkedBodyReadStream::parse_chunk_line(std::string_view line) {
    uint64_t size = 0;
    size_t digits = 0;
    if (read_hex(line, &size, &digits) != Digits::ok || !is_chunk_size_tail(line.substr(digits))) {
        LOG_ERROR_RETURN(EBADMSG, -1, "invalid chunk size line");
    }
    if (size > 0) {
        chunk_remain_ = size;
        return 0;
    }
    finished_ = true;
    consume_last_line_end();
    return 0;
}

// The last chunk is followed by CR LF; when it has not arrived yet it is
// read, and a connection that cannot deliver it is closed, never reused.
void ChunkedBodyReadStream::consume_last_line_end() {
    uint64_t in_window = window_size_ - cursor_;
    cursor_ = window_size_;
    if (in_window >= 2) return;
    char rest[2];
    size_t missing = 2 - in_window;
    if (stream_->read(rest, missing) != static_cast<ssize_t>(missing)) stream_->close();
}

IStream* new_chunked_body_read_stream(ISocketStream* stream, std::span<char> prefetched) {
    return new ChunkedBodyReadStream(stream, prefetched);
}

}  // namespace keltan::net::http
