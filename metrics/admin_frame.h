#pragma once
// The admin socket's framing, both ways: ten header bytes holding the
// payload length in decimal digits padded with NULs, then the payload.

#include <cstdint>
#include <string>

#include "keltan/net/socket.h"

namespace ZelFileSystem::Admin {

inline constexpr size_t kFrameHeaderSize = 10;

// 0 when the frame went out whole, -1 with errno otherwise.
int send_message(keltan::net::ISocketStream* stream, const std::string& payload);

// 0 with the payload in `out` when a whole frame of at most `max_length`
// bytes arrived; -1 for a malformed header (not digits then NULs), a longer
// frame, or a stream that ended or failed before the frame was complete.
int recv_message(keltan::net::ISocketStream* stream, std::string& out, uint64_t max_length);

}  // namespace ZelFileSystem::Admin
