#pragma once
// Small pieces of a request that several steps of a call need.

#include <cstdint>
#include <string_view>

#include "keltan/net/http/request.h"
#include "keltan/thread/timeout.h"

namespace keltan::net::http {

// The relative time left before `deadline`, -1 for none, as stream and
// socket timeouts take it.
inline uint64_t time_left(Timeout deadline) {
    return deadline.is_never() ? -1 : deadline.timeout();
}

// The host a request is for: its Host value up to the first ":".
inline std::string_view host_of(const Request& req) {
    std::string_view host = req.headers.get_value("Host");
    return host.substr(0, host.find(':'));
}

}  // namespace keltan::net::http
