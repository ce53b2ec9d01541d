#pragma once
// The HTTP/1.1 client: one exchange per operation, over a pooled TCP or TLS
// connection, an HTTP proxy or a UNIX-domain socket, with redirects and
// retries inside one deadline.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keltan/common/object.h"
#include "keltan/common/stream.h"
#include "keltan/net/addr.h"
#include "keltan/net/http/headers.h"
#include "keltan/net/http/request.h"
#include "keltan/net/http/response.h"
#include "keltan/net/http/url.h"
#include "keltan/thread/timeout.h"

namespace keltan::net {
class ISocketStream;
class TLSContext;
}  // namespace keltan::net

namespace keltan::net::http {

// The User-Agent of requests whose client has none of its own.
inline constexpr std::string_view USERAGENT = "KeltanLibOS_HTTP";

class ICookieJar;

class Client : public Object {
public:
    class Operation;
    template <uint16_t BufferSize>
    class OperationOnStack;

    // 0 once a response was received (its status in the operation's
    // status_code, its body read through the operation's resp); -1 with errno
    // on failure; 1 (EINVAL) when the request declares both a length and
    // chunked coding. An HTTP error status is not a failure.
    virtual int call(Operation* op) = 0;
    // Headers added to every request that does not carry them itself.
    virtual HeadersBase& common_headers() = 0;
    // A connection from this OS thread's dialer, owned by the caller.
    virtual ISocketStream* native_connect(std::string_view host, uint16_t port, bool secure,
                                          uint64_t timeout) = 0;

    // Sends every later operation through the HTTP proxy at `url`; user
    // information in it becomes the proxy's Basic credentials.
    void set_proxy(std::string_view url);
    const URL& proxy_url() const { return proxy_url_; }
    std::string_view proxy_auth() const { return proxy_auth_; }
    bool enable_proxy() const { return enable_proxy_; }

    // Empty means USERAGENT.
    std::string user_agent;
    // Longest time one call may take, in microseconds; -1 means no limit.
    uint64_t timeout = -1;
    // Local source addresses for new TCP connections.
    std::vector<IPAddr> bind_ips;
    // Only a redirect of a GET or HEAD to the request's own scheme, host and
    // port is followed; any other 3xx answer fails the call with EIO. For
    // callers whose answers must come from the server they asked.
    bool redirects_within_origin = false;

protected:
    std::string proxy_text_;
    URL proxy_url_;
    std::string proxy_auth_;
    bool enable_proxy_ = false;
};

namespace detail {
// A base of the operation, so that a heap buffer exists before the request
// is built in it and goes only after the request and response are gone.
struct HeapRequestBuffer {
    std::unique_ptr<char[]> heap_buf;
};
// The same for a buffer inside the operation.
template <uint16_t BufferSize>
struct InlineRequestBuffer {
    char inline_buf[BufferSize];
};
}  // namespace detail

// One exchange: the caller fills `req` (headers, one body source), passes the
// operation to Client::call once and then reads `status_code` and `resp`.
class Client::Operation : private detail::HeapRequestBuffer {
public:
    // The request lives in a heap buffer of `buf_size` bytes.
    Operation(Client* client, Verb verb, std::string_view url, uint16_t buf_size);
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation();

    // A proxy for this operation alone; it takes precedence over the client's.
    void set_proxy(std::string_view url);
    const URL& proxy_url() const { return proxy_url_; }

    struct BodyBuffer {
        const void* data = nullptr;
        size_t size = 0;
    };

    Request req;
    // Absolute deadline of the whole call.
    Timeout timeout;
    // Redirects that may be followed; 0 returns a 3xx response as the result.
    uint16_t follow = 8;
    // Further attempts after failed ones.
    uint16_t retry = 5;
    Response resp;
    // Status of the last response received; -1 before one arrives.
    int status_code = -1;
    bool enable_proxy;
    // When not empty, the connection goes to this UNIX-domain socket.
    std::string_view uds_path;
    // Body sources; the first one set is sent.
    BodyBuffer body_buffer;
    IStream* body_stream = nullptr;
    Delegate<ssize_t, Request*> body_writer;
    Client* client;

protected:
    // The request lives in `buf`, which the caller keeps.
    Operation(Client* client, Verb verb, std::string_view url, char* buf, uint16_t buf_size);

private:
    friend class ClientImpl;

    std::string proxy_text_;
    URL proxy_url_;
    // A stream body was read by an attempt: it cannot be sent again.
    bool body_stream_consumed_ = false;
};

// An operation with its request buffer inline, for operations on the stack.
template <uint16_t BufferSize>
class Client::OperationOnStack : private detail::InlineRequestBuffer<BufferSize>, public Client::Operation {
public:
    OperationOnStack(Client* client, Verb verb, std::string_view url)
        : Operation(client, verb, url, this->inline_buf, BufferSize) {}
};

// An optional cookie store that the client consults; it owns no cookies of
// its own.
class ICookieJar : public Object {
public:
    // Takes the cookies of a response to a request for `host`.
    virtual int get_cookies_from_headers(std::string_view host, Response* resp) = 0;
    // Adds cookies to a request before it is sent; non-zero means failure.
    virtual int set_cookies_to_headers(Client::Operation* op) = 0;
};

// Neither pointer is owned; a null `tls_ctx` means a default context that
// verifies peers against the system's trust store.
Client* new_http_client(ICookieJar* cookie_jar = nullptr, TLSContext* tls_ctx = nullptr);

}  // namespace keltan::net::http
