#pragma once
// HTTP handlers that pass requests on through an HTTP client: a reverse
// proxy whose director names the upstream, and a forward proxy for absolute
// request targets that also tunnels CONNECT requests.
#include <cstdint>
#include <string_view>

#include "keltan/common/object.h"
#include "keltan/net/http/server.h"

namespace keltan::net::http {

class Client;

class ProxyHandler : public HTTPHandler {
public:
    // Fills the upstream request (second) from the incoming one (first).
    using Director = Delegate<int, Request&, Request&>;
    // Fills the response to the client (second) from the upstream one (first).
    using Modifier = Delegate<int, Response&, Response&>;

    ProxyHandler(Director director, Modifier modifier, Client* client, bool client_ownership)
        : director_(director), modifier_(modifier), client_(client), client_ownership_(client_ownership) {}
    ~ProxyHandler() override;

    // Answers 502 and ends the connection when the upstream cannot be
    // reached; a failing director or modifier fails the request.
    int handle_request(Request& request, Response& response, std::string_view pattern) override;

protected:
    int forward(Request& request, Response& response);
    // 502 with an empty body.
    static void answer_bad_gateway(Response& response);
    // The same, and the connection ends after it.
    static int fail_upstream(Response& response);

    Director director_;
    Modifier modifier_;
    Client* client_;
    bool client_ownership_;
};

// Forwards requests for absolute URLs to their hosts and connects CONNECT
// requests to theirs; it only ever talks HTTP or passes bytes to the host a
// request names, and owns its client.
class ForwardProxyHandler : public ProxyHandler {
public:
    explicit ForwardProxyHandler(Client* client);

    int handle_request(Request& request, Response& response, std::string_view pattern) override;

    // The upstream request: the incoming verb and URL, its Host taken from
    // the URL, and every other incoming header.
    static int default_forward_proxy_director(void* object, Request& incoming, Request& upstream);
    // The upstream status and headers (each name once); a body whose length
    // the upstream did not announce is passed on chunked.
    static int default_forward_proxy_modifier(void* object, Response& upstream, Response& outgoing);
    // Copies bytes from `source` to `destination` until the source ends (0)
    // or a read or write fails (-1).
    static int tunnel_copy(ISocketStream* source, ISocketStream* destination);

private:
    int tunnel(Request& request, Response& response);
};

// Where a CONNECT request asks to go: "host:port", or "host" for port 443. A
// port that is not a number, or that no TCP port has, becomes 0, to which no
// connection can be made.
struct ConnectTarget {
    std::string_view host;
    uint16_t port;
};
ConnectTarget split_connect_target(std::string_view target);

// A null `client` is replaced by a new one that the handler owns.
HTTPHandler* new_proxy_handler(ProxyHandler::Director director, ProxyHandler::Modifier modifier,
                               Client* client, bool client_ownership);

// A forward proxy whose client gives each call at most `client_timeout`
// microseconds (-1 for no limit).
HTTPHandler* new_default_forward_proxy_handler(uint64_t client_timeout);

}  // namespace keltan::net::http
