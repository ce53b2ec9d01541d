#pragma once
// The one implementation of Client, shared by the files that make up a call.

#include <cstdint>
#include <string_view>

#include "keltan/net/http/client.h"
#include "keltan/thread/timeout.h"

namespace keltan::net::http {

class PooledDialer;

class ClientImpl : public Client {
public:
    // What one attempt came to.
    enum Roundtrip {
        kDone = 0,
        kFailed = 1,
        kRedirected = 2,
        kRetryAfterPause = 3,
        kRetryNow = 5,
    };

    ClientImpl(ICookieJar* cookie_jar, TLSContext* tls_ctx);

    int call(Operation* op) override;
    HeadersBase& common_headers() override { return common_headers_; }
    ISocketStream* native_connect(std::string_view host, uint16_t port, bool secure,
                                  uint64_t timeout) override;

    Roundtrip do_roundtrip(Operation* op, Timeout deadline);

private:
    // Completes the request's headers before the first attempt; 0, else the
    // result of the call.
    int complete_request(Operation* op);
    void add_proxy_auth(Operation* op);
    PooledDialer* dialer();
    ISocketStream* connect(Operation* op, Timeout deadline);
    ISocketStream* connect_through_proxy(Operation* op, const URL& proxy, std::string_view proxy_auth,
                                         Timeout deadline);
    ISocketStream* open_tunnel(const URL& proxy, std::string_view proxy_auth, const Request& req,
                               Timeout deadline);
    Roundtrip send_request(Operation* op, ISocketStream* stream, Timeout deadline);
    // Null, or the failure's message.
    const char* send_body(Operation* op);
    void prepare_response(Operation* op, ISocketStream* stream);
    Roundtrip follow_redirect(Operation* op);
    int rewrite_for_location(Operation* op, Verb verb, std::string_view location);

    static constexpr uint32_t kCommonHeadersSize = 65536;
    char common_buf_[kCommonHeadersSize];
    HeadersBase common_headers_;
    TLSContext* tls_ctx_;
    ICookieJar* cookie_jar_;
};

}  // namespace keltan::net::http
