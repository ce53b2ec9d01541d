#include "keltan/common/alog.h"
#include "keltan/common/ascii_case.h"
#include "keltan/net/http/client.h"
#include "keltan/net/http/headers.h"
#include "keltan/net/http/proxy_handler.h"

namespace keltan::net::http {

ForwardProxyHandler::ForwardProxyHandler(Client* client)
    : ProxyHandler({this, &default_forward_proxy_director}, {this, &default_forward_proxy_modifier}, client,
                   true) {}

int ForwardProxyHandler::handle_request(Request& request, Response& response, std::string_view pattern) {
    if (request.verb() == Verb::CONNECT) return tunnel(request, response);
    return ProxyHandler::handle_request(request, response, pattern);
}

int ForwardProxyHandler::default_forward_proxy_director(void*, Request& incoming, Request& upstream) {
    LOG_DEBUG("request target = ", incoming.target());
    // A target that does not fit leaves a request that cannot be sent, and
    // the call that fails on it answers for it.
    upstream.reset(incoming.verb(), incoming.target(), false);
    for (auto [name, value] : incoming.headers) {
        // The Host comes from the URL. Names are compared without case, since
        // a second Host of another spelling makes upstreams refuse the request
        // or pick either. The client's credentials for this proxy are meant
        // for it alone and never travel on to the upstream.
        if (iequals(name, "Host") || iequals(name, "Proxy-Authorization")) continue;
        upstream.headers.insert(name, value, 1);
    }
    return 0;
}

int ForwardProxyHandler::default_forward_proxy_modifier(void*, Response& upstream, Response& outgoing) {
    outgoing.set_result(upstream.status_code());
    bool length_unannounced = upstream.headers.find("Content-Length") == upstream.headers.end() &&
                              upstream.headers.get_value("Transfer-Encoding") != "chunked";
    // A second header of a name already copied is refused, and dropped.
    for (auto [name, value] : upstream.headers) outgoing.headers.insert(name, value);
    if (length_unannounced) outgoing.headers.insert("Transfer-Encoding", "chunked");
    return 0;
}

HTTPHandler* new_default_forward_proxy_handler(uint64_t client_timeout) {
    Client* client = new_http_client(nullptr, nullptr);
    client->timeout = client_timeout;
    return new ForwardProxyHandler(client);
}

}  // namespace keltan::net::http
