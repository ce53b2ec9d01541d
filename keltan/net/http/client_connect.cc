/*
 * Chooses the route for a request and opens the connection: through a proxy, to a UNIX-domain
 * socket or straight to the origin. An https request through a proxy first asks it for a tunnel
 * with CONNECT and then starts TLS with the origin inside that tunnel. Each step receives the time
 * still left until one shared deadline, so slow early steps shorten the later ones.
 */
#include <cerrno>
#include <string>

#include "keltan/common/alog.h"
#include "keltan/net/http/client_impl.h"
#include "keltan/net/http/client_support.h"
#include "keltan/net/http/dialer.h"
#include "keltan/net/socket.h"

namespace keltan::net::http {
namespace {

// Room for the proxy's answer to CONNECT: a status line and a few headers.
constexpr uint16_t kTunnelResponseSize = 8191;

// For authority "origin:443" the text begins "CONNECT origin:443 HTTP/1.1" and repeats the
// authority in Host. The last CR LF is the empty line that ends the head.
std::string tunnel_request(std::string_view authority, std::string_view proxy_auth) {
    std::string text = "CONNECT ";
    text.append(authority).append(" HTTP/1.1\r\nHost: ").append(authority).append("\r\n");
    if (!proxy_auth.empty()) text.append("Proxy-Authorization: ").append(proxy_auth).append("\r\n");
    return text.append("\r\n");
}

// Asks the proxy on `stream` for a tunnel to `authority`; 0 once it agreed.
int ask_for_tunnel(ISocketStream* stream, std::string_view authority, std::string_view proxy_auth,
                   Timeout deadline) {
    std::string ask = tunnel_request(authority, proxy_auth);
    stream->timeout(time_left(deadline));
    if (stream->write(ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) {
        LOG_ERRNO_RETURN(0, -1, "failed to ask the proxy for a tunnel to ", authority);
    }
    auto buf = std::make_unique_for_overwrite<char[]>(kTunnelResponseSize);
    Response answer(buf.get(), kTunnelResponseSize);
    answer.set_stream(stream, false);
    // The answer has to be read as one to CONNECT, because a 2xx to that verb has no body: what
    // follows the head belongs to the tunnel.
    answer.set_verb(Verb::CONNECT);
    answer.set_state(Message::kHeadSent);
    if (answer.receive_header(time_left(deadline)) != 0) {
        LOG_ERRNO_RETURN(0, -1, "no answer from the proxy to the tunnel to ", authority);
    }
    // Integer division accepts 200 to 299; a 407, for instance, gives 4 and counts as a refusal.
    if (answer.status_code() / 100 != 2) {
        LOG_ERROR_RETURN(ECONNREFUSED, -1, "the proxy refused the tunnel to ", authority,
                         " code=", answer.status_code());
    }
    return 0;
}

}  // namespace

// Needs a dialer for this thread; connect checks that before coming here. With an https proxy
// there are two TLS layers, the outer one named for the proxy and the inner one for the origin.
ISocketStream* ClientImpl::open_tunnel(const URL& proxy, std::string_view proxy_auth, const Request& req,
                                       Timeout deadline) {
    PooledDialer* d = dialer();
    ISocketStream* stream = d->dial_unpooled(proxy.host(), proxy.port(), time_left(deadline));
    if (stream && proxy.secure()) stream = d->secure(stream, proxy.host());
    if (!stream) return nullptr;
    std::string authority(host_of(req));
    // The port is written even when it is the scheme's default, since CONNECT takes a host and
    // port rather than a URL.
    authority.append(":").append(std::to_string(req.port()));
    if (ask_for_tunnel(stream, authority, proxy_auth, deadline) < 0) {
        // Deleting the stream may change errno, and the caller should see why the tunnel failed.
        const int e = errno;
        delete stream;
        errno = e;
        return nullptr;
    }
    return d->secure(stream, host_of(req));
}

ISocketStream* ClientImpl::connect_through_proxy(Operation* op, const URL& proxy, std::string_view proxy_auth,
                                                 Timeout deadline) {
    // An https request never goes to the proxy in clear text: the proxy only
    // relays the TLS connection to the origin.
    if (op->req.secure()) return open_tunnel(proxy, proxy_auth, op->req, deadline);
    return dialer()->dial(proxy.host(), proxy.port(), proxy.secure(), time_left(deadline));
}

ISocketStream* ClientImpl::connect(Operation* op, Timeout deadline) {
    PooledDialer* d = dialer();
    if (!d) return nullptr;
    // The order of these tests is the precedence: the operation's proxy, the client's proxy, the
    // UNIX-domain socket, then the origin. A proxy in force therefore wins over uds_path.
    if (op->enable_proxy && !op->proxy_url().host().empty()) {
        // No credentials are passed here, so a CONNECT to the operation's own proxy carries no
        // Proxy-Authorization line.
        return connect_through_proxy(op, op->proxy_url(), {}, deadline);
    }
    if (op->enable_proxy && !proxy_url_.host().empty()) {
        return connect_through_proxy(op, proxy_url_, proxy_auth_, deadline);
    }
    if (!op->uds_path.empty()) return d->dial(op->uds_path, time_left(deadline));
    return d->dial(host_of(op->req), op->req.port(), op->req.secure(), time_left(deadline));
}

}  // namespace keltan::net::http
