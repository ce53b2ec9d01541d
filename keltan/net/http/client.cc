/*
 * Sets up the client and its operations: where the request buffer lives, which proxy is used and
 * how a connection is obtained. Proxy addresses are copied before parsing because the parsed form
 * points into the text, and the client's proxy credentials are encoded once, when the proxy is
 * set. Connections come from a dialer that belongs to the calling thread.
 */
#include "keltan/net/http/client.h"

#include "keltan/net/base64.h"
#include "keltan/net/http/client_impl.h"
#include "keltan/net/http/dialer.h"

namespace keltan::net::http {
namespace {

// The text from the start of the user to the end of the password (user,
// colon and password, or the user alone).
std::string_view user_info(const URL& url) {
    // The result is one span over the original text, so both views must point into the same URL
    // with the user first; the colon between them is included without being copied.
    std::string_view user = url.user(), password = url.password();
    if (user.empty() && password.empty()) return {};
    return {user.data(), static_cast<size_t>(password.data() + password.size() - user.data())};
}

}  // namespace

void Client::set_proxy(std::string_view url) {
    // The URL keeps views into the text, so it is parsed again over the copy.
    proxy_text_.assign(url);
    proxy_url_.from_string(proxy_text_);
    enable_proxy_ = true;
    // Cleared before the early return below, or a new proxy without user information would inherit
    // the previous one's credentials.
    proxy_auth_.clear();
    std::string_view info = user_info(proxy_url_);
    if (info.empty()) return;
    std::string encoded;
    Base64Encode(info, encoded);
    proxy_auth_ = "Basic " + encoded;
}

// The buffer is a member of a base class, so it is allocated before req is built over it.
Client::Operation::Operation(Client* client, Verb verb, std::string_view url, uint16_t buf_size)
    : HeapRequestBuffer{std::make_unique_for_overwrite<char[]>(buf_size)},
      req(heap_buf.get(), buf_size, verb, url, client->enable_proxy()),
      enable_proxy(client->enable_proxy()),
      client(client) {}

Client::Operation::Operation(Client* client, Verb verb, std::string_view url, char* buf, uint16_t buf_size)
    : req(buf, buf_size, verb, url, client->enable_proxy()),
      enable_proxy(client->enable_proxy()),
      client(client) {}

Client::Operation::~Operation() = default;

void Client::Operation::set_proxy(std::string_view url) {
    // The operation keeps its own copy, so the caller's text may go away after this call.
    proxy_text_.assign(url);
    proxy_url_.from_string(proxy_text_);
}

ClientImpl::ClientImpl(ICookieJar* cookie_jar, TLSContext* tls_ctx)
    : common_headers_(common_buf_, kCommonHeadersSize - 1), tls_ctx_(tls_ctx), cookie_jar_(cookie_jar) {}

PooledDialer* ClientImpl::dialer() {
    return PooledDialer::of_this_thread(tls_ctx_, bind_ips);
}

ISocketStream* ClientImpl::native_connect(std::string_view host, uint16_t port, bool secure,
                                          uint64_t timeout) {
    // The dialer is looked up on each call because it differs from thread to thread.
    PooledDialer* d = dialer();
    return d ? d->dial(host, port, secure, timeout) : nullptr;
}

Client* new_http_client(ICookieJar* cookie_jar, TLSContext* tls_ctx) {
    return new ClientImpl(cookie_jar, tls_ctx);
}

}  // namespace keltan::net::http
