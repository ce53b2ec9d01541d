/*
 * Holds one message in a single buffer: start-line pieces are kept as offsets into it, and the
 * headers live in a region that ends where the buffer ends. The same body stream member serves
 * reading and writing, so reads work only after a body reader has been prepared. Both resets and
 * the destructor release the connection first, because that step decides whether it is closed and
 * destroys the body stream while the connection still exists. The size methods derive lengths from
 * the headers on each call.
 */
#include "keltan/net/http/message.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "keltan/common/alog.h"
#include "keltan/net/http/digits.h"

namespace keltan::net::http {

// The stop character is not consumed, so the caller must skip it before taking the next piece. On
// "1.1\r\n" with a space as stop, the piece is "1.1" and the cursor rests on the CR.
std::string_view Parser::take_until(char stop) {
    const char* at = std::find_if(pos, end, [stop](char c) { return c == stop || c == '\r'; });
    std::string_view piece(pos, at - pos);
    pos = at;
    return piece;
}

bool Parser::skip(std::string_view prefix) {
    if (std::string_view(pos, end - pos).starts_with(prefix)) {
        pos += prefix.size();
        return true;
    }
    return false;
}

// Digits come out lowest first and are then reversed: 120 is written as "021" and turned into
// "120". The loop runs once even for zero, which gives "0". The caller must leave room for up to
// 20 digits.
void buf_append(char*& p, uint64_t number) {
    char* start = p;
    do {
        *p++ = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    std::reverse(start, p);
}

Message::Message(char* buf, uint16_t capacity, bool buf_ownership)
    : buf_(buf), buf_capacity_(capacity), buf_ownership_(buf_ownership) {
    reset_headers(0);
}

Message::~Message() {
    release_stream();
    if (buf_ownership_) free(buf_);
}

void Message::reset_headers(uint16_t start, uint16_t used) {
    headers.reset(buf_ + start, buf_capacity_ - start, used);
}

void Message::release_stream() {
    // A borrowed connection is only forgotten here, neither closed nor deleted. When close_after_
    // is set, the body's close is skipped, since the connection ends anyway.
    bool owned = stream_ && stream_ownership_;
    // A reader's close drains or checks the rest of its body; a connection
    // with body bytes left on it must not serve again.
    if (owned && (close_after_ || (body_stream_ && body_stream_->close() != 0))) {
        LOG_DEBUG("close sockstream");
        stream_->close();
    }
    // The body stream goes first: a chunked writer still talks to the
    // connection when it is destroyed.
    body_stream_.reset();
    if (owned) delete stream_;
    stream_ = nullptr;
    stream_ownership_ = false;
}

void Message::reset() {
    release_stream();
    buf_size_ = 0;
    reset_headers(0);
    state_ = kInitial;
}

void Message::reset(char* buf, uint16_t capacity, bool buf_ownership) {
    // The body reader was given a span of prefetched bytes in the old buffer, so it must go before
    // that buffer is freed.
    release_stream();
    if (buf_ownership_ && buf_ != buf) free(buf_);
    buf_ = buf;
    buf_capacity_ = capacity;
    buf_ownership_ = buf_ownership;
    reset();
}

ssize_t Message::read(void* buf, size_t count) {
    if (!body_stream_) LOG_ERROR_RETURN(EIO, -1, "body not readable");
    return body_stream_->read(buf, count);
}

ssize_t Message::readv(const iovec* iov, int iovcnt) {
    if (!body_stream_) LOG_ERROR_RETURN(EIO, -1, "body not readable");
    return body_stream_->readv(iov, iovcnt);
}

int Message::skip_remain() {
    if (!body_stream_) return -1;
    if (body_stream_->close() < 0) return -1;
    if (stream_ownership_) delete stream_;
    stream_ = nullptr;
    stream_ownership_ = false;
    return 0;
}

int Message::parse_version(Parser& parser, char stop) {
    parser.skip("HTTP/");
    std::string_view version = parser.take_until(stop);
    if (version.size() >= 6) LOG_ERROR_RETURN(0, -1, "invalid scheme");
    version_offset_ = parser.offset(version);
    version_length_ = version.size();
    return 0;
}

bool Message::is_chunked() const {
    return headers.get_value("Transfer-Encoding") == "chunked";
}

// A HEAD message has no body whatever its headers say, and Content-Length wins over Content-Range.
// The final -1 becomes the largest 64-bit value, which callers can treat as a limit that is never
// reached.
uint64_t Message::body_size() const {
    if (verb_ == Verb::HEAD) return 0;
    if (headers.find("Content-Length") != headers.end()) return headers.content_length();
    std::string_view range = headers.get_value("Content-Range");
    if (!range.empty()) {
        uint64_t first, last, size;
        size_t digits;
        std::string_view rest = range.substr(range.starts_with("bytes") ? 5 : range.size());
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        if (read_decimal(rest, &first, &digits) == Digits::ok && rest.substr(digits).starts_with("-") &&
            read_decimal(rest.substr(digits + 1), &last) == Digits::ok) {
            // Both ends are inclusive: "bytes 0-99/1000" gives 99 - 0 + 1 = 100.
            return last - first + 1;
        }
        if (rest.starts_with("*/") && read_decimal(rest.substr(2), &size) == Digits::ok) return size;
        return 0;
    }
    if (!close_after_ || is_chunked()) return 0;
    return -1;
}

int64_t Message::resource_size() const {
    // Content-Range comes first because Content-Length covers only the part sent: for "bytes
    // 0-99/1000" the resource has 1000 bytes, the body 100.
    std::string_view range = headers.get_value("Content-Range");
    if (!range.empty()) {
        size_t slash = range.find('/');
        if (slash == std::string_view::npos || range.substr(slash + 1).starts_with("*")) return -1;
        uint64_t size = 0;
        read_decimal(range.substr(slash + 1), &size);
        return size;
    }
    std::string_view length = headers.get_value("Content-Length");
    if (!length.empty()) return headers.content_length();
    return -1;
}

}  // namespace keltan::net::http
