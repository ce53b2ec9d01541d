/*
 * Passes an incoming request to an upstream through the HTTP client and streams the answer back.
 * The director prepares the upstream request before the call, and the modifier prepares the
 * outgoing response before any of its body is written. When the call yields no response, a 502 is
 * set up instead.
 */
#include "keltan/net/http/proxy_handler.h"

#include "keltan/common/alog.h"
#include "keltan/net/http/client.h"

namespace keltan::net::http {
namespace {

// 64 KiB, of which a message can use 65,535 bytes.
constexpr uint16_t kUpstreamRequestBufferSize = 65535;
// As an unsigned value this is the largest there is, so write_stream copies until the upstream
// body ends.
constexpr uint64_t kNoSizeLimit = -1;

}  // namespace

ProxyHandler::~ProxyHandler() {
    if (client_ownership_) delete client_;
}

int ProxyHandler::handle_request(Request& request, Response& response, std::string_view) {
    LOG_DEBUG("enter proxy handler, url : ", request.target());
    int ret = client_ ? forward(request, response) : fail_upstream(response);
    LOG_DEBUG("leave proxy handler : ", request.target(), " ", NamedValue("ret", ret));
    return ret;
}

int ProxyHandler::forward(Request& request, Response& response) {
    Client::OperationOnStack<kUpstreamRequestBufferSize> op(client_, request.verb(), request.target());
    // Reading the incoming request yields its body.
    op.body_stream = &request;
    // A redirect is the client's to follow, not the proxy's.
    op.follow = 0;
    if (director_) {
        if (int r = director_(request, op.req); r < 0) return r;
    }
    // A status of -1 means that no response came, whatever the result.
    if (client_->call(&op) != 0 || op.status_code < 0) return fail_upstream(response);
    // This must come before write_stream, which sends the head and so fixes the status and
    // headers.
    if (modifier_) {
        if (int r = modifier_(op.resp, response); r < 0) return r;
    }
    if (response.write_stream(&op.resp, kNoSizeLimit) < 0) {
        LOG_ERRNO_RETURN(0, -1, "failed to forward upstream response body");
    }
    return 0;
}

void ProxyHandler::answer_bad_gateway(Response& response) {
    response.set_result(502);
    response.headers.insert("Content-Length", "0");
}

int ProxyHandler::fail_upstream(Response& response) {
    answer_bad_gateway(response);
    response.set_keep_alive(false);
    // Returning 0 reports the request as handled, with the 502 as its answer.
    LOG_ERROR_RETURN(0, 0, "http call failed");
}

HTTPHandler* new_proxy_handler(ProxyHandler::Director director, ProxyHandler::Modifier modifier,
                               Client* client, bool client_ownership) {
    // The caller's ownership flag is ignored here, since nobody else could delete the new client.
    if (!client) return new ProxyHandler(director, modifier, new_http_client(nullptr, nullptr), true);
    return new ProxyHandler(director, modifier, client, client_ownership);
}

}  // namespace keltan::net::http
