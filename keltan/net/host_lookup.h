#pragma once
// Host-name lookups through the C library's resolver, and the probe for the
// local address that reaches a peer. They block the OS thread: the caching
// resolver runs them on helper threads.

#include <cstddef>
#include <string_view>

#include "keltan/common/object.h"
#include "keltan/net/addr.h"

namespace keltan::net {

// Hands every address of `host` to `callback` in the system's order (IPv4
// ones mapped) until it answers negative; that address is not counted.
// The number delivered, or -1 when the lookup failed (logged, errno kept).
int _gethostbyname(std::string_view host, Delegate<int, IPAddr> callback);
// Stores up to `capacity` addresses; their number, or -1.
int gethostbyname(std::string_view host, IPAddr* buffer, size_t capacity);

// The local address the kernel would send from to reach `peer`, found with
// an unconnected-then-connected datagram socket; nothing is sent. The unset
// address on failure.
IPAddr gethostbypeer(IPAddr peer);
// The same for the first address of `host`.
IPAddr gethostbypeer(std::string_view host);

}  // namespace keltan::net
