/*
 * Sends and receives length-prefixed messages on a stream. The sender hands header and payload to
 * one gathered write; the receiver reads the fixed-size header first, holds the length against its
 * caller's limit, and only then sizes the buffer and reads the payload.
 */
#include "metrics/admin_frame.h"

#include <cerrno>
#include <cstring>

namespace ZelFileSystem::Admin {

namespace {

// The length in the header: at least one digit, then NULs only.
bool parse_header(const char (&header)[kFrameHeaderSize], uint64_t* length) {
    size_t i = 0;
    uint64_t value = 0;
    // At most ten digits are read, so value stays below 10^10 and cannot overflow. "42" and eight
    // NULs give 4 * 10 + 2 = 42.
    for (; i < kFrameHeaderSize && header[i] >= '0' && header[i] <= '9'; ++i) value = value * 10 + (header[i] - '0');
    if (i == 0) return false;
    for (; i < kFrameHeaderSize; ++i) {
        if (header[i] != '\0') return false;
    }
    *length = value;
    return true;
}

}  // namespace

int send_message(keltan::net::ISocketStream* stream, const std::string& payload) {
    char header[kFrameHeaderSize] = {};
    const std::string digits = std::to_string(payload.size());
    // A ten-digit size fills the header without a NUL, which parse_header accepts.
    if (digits.size() > kFrameHeaderSize) {
        errno = EMSGSIZE;
        return -1;
    }
    memcpy(header, digits.data(), digits.size());
    const iovec iov[2] = {{header, kFrameHeaderSize}, {const_cast<char*>(payload.data()), payload.size()}};
    const ssize_t total = static_cast<ssize_t>(kFrameHeaderSize + payload.size());
    return stream->writev(iov, 2) == total ? 0 : -1;
}

int recv_message(keltan::net::ISocketStream* stream, std::string& out, uint64_t max_length) {
    out.clear();
    char header[kFrameHeaderSize];
    if (stream->read(header, kFrameHeaderSize) != static_cast<ssize_t>(kFrameHeaderSize)) return -1;
    uint64_t length = 0;
    // The limit is checked before resize, so a peer's header cannot demand more than max_length
    // bytes of memory.
    if (!parse_header(header, &length) || length > max_length) {
        errno = EPROTO;
        return -1;
    }
    out.resize(length);
    if (length > 0 && stream->read(out.data(), length) != static_cast<ssize_t>(length)) {
        out.clear();
        return -1;
    }
    return 0;
}

}  // namespace ZelFileSystem::Admin
