#include <algorithm>
#include <cerrno>

#include "keltan/common/alog.h"
#include "keltan/net/http/client_impl.h"
#include "keltan/thread/thread.h"

namespace keltan::net::http {
namespace {

// The first pause between attempts is none; each later one is twice the
// last plus a second: 0, 1, 3, 7, 15 seconds and so on.
uint64_t next_backoff(uint64_t backoff) {
    return 2 * backoff + 1'000'000;
}

bool declares_length_and_chunked(const Request& req) {
    return req.headers.content_length() != 0 && req.headers.get_value("Transfer-Encoding") == "chunked";
}

// The earlier of the operation's deadline and the client's time limit.
Timeout call_deadline(Timeout op_deadline, uint64_t client_timeout) {
    return Timeout::at(std::min(op_deadline.expiry(), Timeout(client_timeout).expiry()));
}

}  // namespace

void ClientImpl::add_proxy_auth(Operation* op) {
    // An https request through a proxy goes inside a tunnel to its origin:
    // the proxy's credentials travel on the tunnel's CONNECT instead.
    if (op->enable_proxy && !proxy_auth_.empty() && !op->req.secure()) {
        op->req.headers.insert("Proxy-Authorization", proxy_auth_);
    }
}

int ClientImpl::complete_request(Operation* op) {
    Request& req = op->req;
    if (declares_length_and_chunked(req)) {
        op->status_code = -1;
        LOG_ERROR_RETURN(EINVAL, 1, "Content-Length and Transfer-Encoding conflicted");
    }
    // A header the request already has keeps the request's value; the others
    // are still added. Copying stops only when the request is full.
    for (auto [name, value] : common_headers_) {
        if (req.headers.insert(name, value) == -1) break;
    }
    req.headers.insert("User-Agent", user_agent.empty() ? USERAGENT : std::string_view(user_agent));
    req.headers.insert("Connection", "keep-alive");
    add_proxy_auth(op);
    if (cookie_jar_ && cookie_jar_->set_cookies_to_headers(op) != 0) {
        LOG_ERROR_RETURN(0, -1, "set_cookies_to_headers failed");
    }
    return 0;
}

int ClientImpl::call(Operation* op) {
    if (int r = complete_request(op); r != 0) return r;
    // A deadline that has passed already fails the call: nothing was sent,
    // and no response is there to read.
    if (op->timeout.expired()) {
        op->status_code = -1;
        LOG_ERROR_RETURN(ETIMEDOUT, -1, "connection timedout");
    }
    const Timeout deadline = call_deadline(op->timeout, timeout);
    uint32_t tries = 0, redirects = 0;
    uint64_t backoff = 0;
    Roundtrip r = kFailed;
    while (tries <= op->retry && !deadline.expired()) {
        r = do_roundtrip(op, deadline);
        if (r == kDone || r == kFailed) break;
        if (r == kRetryAfterPause) {
            // No pause after the last attempt: nothing would follow it.
            if (tries < op->retry) {
                thread_usleep(Timeout::at(std::min(Timeout(backoff).expiry(), deadline.expiry())));
            }
            backoff = next_backoff(backoff);
            tries++;
        } else if (r == kRetryNow) {
            tries++;
        } else {
            redirects++;
            tries = 0;
        }
        if (deadline.expired()) LOG_ERROR_RETURN(ETIMEDOUT, -1, "connection timedout");
        if (redirects > op->follow || tries > op->retry) LOG_ERRNO_RETURN(0, -1, "connection failed");
    }
    if (r == kDone) return 0;
    LOG_ERROR_RETURN(0, -1, "too many retry, roundtrip failed");
}

}  // namespace keltan::net::http
