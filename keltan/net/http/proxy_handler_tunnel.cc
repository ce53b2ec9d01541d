#include <cerrno>
#include <cstdint>
#include <memory>

#include "keltan/common/alog.h"
#include "keltan/common/estring.h"
#include "keltan/net/http/client.h"
#include "keltan/net/http/proxy_handler.h"
#include "keltan/thread/thread.h"

namespace keltan::net::http {
namespace {

constexpr std::string_view kDefaultConnectPort = "443";
constexpr uint64_t kTunnelStackSize = 8ull << 20;
constexpr size_t kTunnelStep = 64 * 1024;
constexpr uint64_t kNoDeadline = -1;

// The two ends of one tunnel and the thread that copies from the client.
struct Tunnel {
    ISocketStream* client;
    ISocketStream* upstream;
    thread* client_side;
    bool client_side_finished = false;
};

void* copy_to_client(void* arg) {
    auto* tunnel = static_cast<Tunnel*>(arg);
    ForwardProxyHandler::tunnel_copy(tunnel->upstream, tunnel->client);
    // The other direction waits for a client that may never send again.
    if (!tunnel->client_side_finished) thread_interrupt(tunnel->client_side, ECANCELED);
    return nullptr;
}

}  // namespace

ConnectTarget split_connect_target(std::string_view target) {
    size_t colon = target.find(':');
    estring_view port_text = colon == std::string_view::npos ? kDefaultConnectPort : target.substr(colon + 1);
    uint64_t port = 0;
    // A number beyond the TCP ports is refused rather than wrapped onto a
    // port that the client did not ask for.
    if (!port_text.to_uint64_check(&port) || port > UINT16_MAX) port = 0;
    return {target.substr(0, colon), static_cast<uint16_t>(port)};
}

int ForwardProxyHandler::tunnel(Request& request, Response& response) {
    auto [host, port] = split_connect_target(request.target());
    std::unique_ptr<ISocketStream> upstream(client_->native_connect(host, port, false, kNoDeadline));
    if (!upstream) {
        answer_bad_gateway(response);
        LOG_ERRNO_RETURN(0, 0, "failed to connect to host ", request.target());
    }
    response.set_result(200, "Connection Established");
    if (response.send() < 0) return -1;

    Tunnel tunnel{request.stream(), upstream.get(), CURRENT};
    thread* other_side = thread_create(&copy_to_client, &tunnel, kTunnelStackSize);
    if (!other_side) LOG_ERRNO_RETURN(0, -1, "failed to start the tunnel thread");
    join_handle* other_side_join = thread_enable_join(other_side);
    tunnel_copy(tunnel.client, tunnel.upstream);
    tunnel.client_side_finished = true;
    // Shutting the upstream down also ends the other side's read when the
    // interrupt finds that thread already woken by data, and keeps a
    // connection that carried a tunnel from ever going back to a pool.
    upstream->shutdown(ShutdownHow::ReadWrite);
    thread_interrupt(other_side, ECANCELED);
    thread_join(other_side_join);
    LOG_DEBUG("tunnel exit");
    // Whatever the client sends next belongs to the tunnel, not to a request.
    response.set_keep_alive(false);
    return 0;
}

int ForwardProxyHandler::tunnel_copy(ISocketStream* source, ISocketStream* destination) {
    char buf[kTunnelStep];
    for (;;) {
        ssize_t rc = source->recv(buf, sizeof(buf));
        if (rc == 0) {
            LOG_DEBUG("end of stream");
            return 0;
        }
        if (rc < 0) LOG_ERRNO_RETURN(0, -1, "read src stream failed");
        ssize_t wc = destination->write(buf, rc);
        if (wc != rc) {
            LOG_ERRNO_RETURN(0, -1, "write dst stream failed", NamedValue("wc", wc), NamedValue("rc", rc));
        }
    }
}

}  // namespace keltan::net::http
