#include "metrics/http_server.h"

#include <arpa/inet.h>

#include <atomic>
#include <memory>

#include "keltan/net/addr.h"
#include "keltan/net/http/server.h"
#include "keltan/net/socket.h"
#include "keltan/thread/thread.h"
#include "metrics/metric_handler.h"
#include "src/common/zelfs_log.h"

namespace ZelFileSystem::Admin {

namespace {

constexpr uint64_t kSocketTimeoutUs = 10'000'000;
constexpr uint64_t kStopPollUs = 1'000'000;
constexpr int kBacklog = 1024;

// Serves connections with the HTTP server, at most kMaxMetricsConnections at
// once: anyone who can reach the port can open connections, and each holds a
// descriptor of the process that the file system needs for its own files.
class ConnectionGate {
public:
    void pass_to(keltan::net::http::HTTPServer* http) { http_ = http; }

    int serve(keltan::net::ISocketStream* stream) {
        // One over the limit is closed at once, by the socket server that
        // deletes the stream when this returns.
        if (live_.fetch_add(1) >= kMaxMetricsConnections) {
            live_.fetch_sub(1);
            return 0;
        }
        const int r = http_->handle_connection(stream);
        live_.fetch_sub(1);
        return r;
    }

private:
    keltan::net::http::HTTPServer* http_ = nullptr;
    std::atomic<int> live_{0};
};

}  // namespace

bool parse_listen_address(const std::string& ip, keltan::net::IPAddr* out) {
    in6_addr v6;
    if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
        *out = keltan::net::IPAddr(v6);
        return true;
    }
    in_addr v4;
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        *out = keltan::net::IPAddr(v4);
        return true;
    }
    return false;
}

namespace {

bool stop_requested(const bool& stop) {
    // Set by another OS thread at shutdown.
    return std::atomic_ref<bool>(const_cast<bool&>(stop)).load(std::memory_order_acquire);
}

// Binds, listens and serves with `sockets` until `stop`, then destroys them;
// -1 with errno when any step fails, leaving them to the caller.
int serve(const bool& stop, std::unique_ptr<keltan::net::ISocketServer>& sockets, const std::string& ip,
          uint16_t port) {
    keltan::net::IPAddr addr;
    if (!parse_listen_address(ip, &addr)) ZLOG_ERROR_RETURN(EINVAL, -1, "metrics_ip ` is not an IP address", ip);
    const keltan::net::EndPoint ep(addr, port);
    if (sockets->bind(ep) < 0) ZLOG_ERRNO_RETURN(0, -1, "fail to bind metrics server to ", ep);
    if (sockets->listen(kBacklog) < 0) ZLOG_ERRNO_RETURN(0, -1, "fail to listen on ", ep);

    // Declared before the HTTP server so that they outlive it: connections
    // that the server still finishes while it is destroyed may reach them.
    Metric::MetricHandler handler;
    ConnectionGate gate;
    // The socket time-out is also the whole-head deadline of each request, so
    // that an idle peer, or one that sends a byte now and then, cannot hold
    // its connection.
    std::unique_ptr<keltan::net::http::HTTPServer> http(keltan::net::http::new_http_server(kSocketTimeoutUs));
    if (!http) ZLOG_ERRNO_RETURN(EPERM, -1, "fail to new_http_server");
    http->add_handler(&handler, false, "");
    gate.pass_to(http.get());
    sockets->set_handler(keltan::net::ISocketServer::Handler::make<&ConnectionGate::serve>(&gate));
    if (sockets->start_loop(false) < 0) ZLOG_ERRNO_RETURN(0, -1, "fail to start the metrics server loop");

    while (!stop_requested(stop)) keltan::thread_usleep(kStopPollUs);
    ZLOG_INFO("http server stoppped.");
    // No connection may reach the HTTP server once it is gone: the socket
    // server goes first, and connections accepted just before that enter the
    // HTTP server now, so that destroying it waits for them.
    sockets.reset();
    keltan::thread_yield();
    return 0;
}

}  // namespace

int start_http_server(const bool& stop, std::string& ip, uint16_t port) {
    std::unique_ptr<keltan::net::ISocketServer> sockets(keltan::net::new_tcp_socket_server());
    if (!sockets) ZLOG_ERRNO_RETURN(EPERM, -1, "fail to new_tcp_socket_server");
    sockets->timeout(kSocketTimeoutUs);
    const int ret = serve(stop, sockets, ip, port);
    // Closing a socket that never listened may log, which must not change
    // the errno reported.
    const int saved_errno = errno;
    sockets.reset();
    errno = saved_errno;
    return ret;
}

}  // namespace ZelFileSystem::Admin
