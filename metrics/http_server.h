#pragma once
// The metrics HTTP endpoint's server, run on the metrics thread.

#include <cstdint>
#include <string>

#include "keltan/net/addr.h"

namespace ZelFileSystem::Admin {

// Connections the server holds at once; more are closed as they come.
inline constexpr int kMaxMetricsConnections = 32;

// The address to listen on: IPv6 text, else IPv4 dotted text (kept
// IPv4-mapped); false for anything else, which must not widen into
// listening on every interface.
bool parse_listen_address(const std::string& ip, keltan::net::IPAddr* out);

// Serves "/metrics" on ip:port until `stop` becomes true; must run on a
// runtime thread. 0 after a stop; -1 with errno when the server cannot be
// made (EPERM), `ip` is not an address (EINVAL), or binding or listening
// fails (their errno).
int start_http_server(const bool& stop, std::string& ip, uint16_t port);

}  // namespace ZelFileSystem::Admin
