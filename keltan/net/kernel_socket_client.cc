/*
 * Makes outgoing connections over TCP and UNIX-domain sockets. Both connect overloads turn their
 * target into a socket address and meet in connect_stream, which creates the stream, prepares its
 * descriptor and connects it. Options set on the client are only recorded until then, so they
 * affect later streams and not those already handed out.
 */
#include <sys/un.h>

#include <cstdlib>
#include <memory>

#include "keltan/common/alog.h"
#include "keltan/net/basic_socket.h"
#include "keltan/net/kernel_socket.h"

namespace keltan::net {

int SocketClientBase::setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) {
    return opts_.put_opt(level, opt_name, opt_val, opt_len);
}

int SocketClientBase::getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) {
    return opts_.get_opt(level, opt_name, opt_val, opt_len);
}

void* SocketClientBase::get_underlay_object(uint64_t) {
    errno = ENOSYS;
    return nullptr;
}

KernelSocketClient::KernelSocketClient(const IPAddr* src, int count) {
    // Port 0 leaves the choice of the local port to the kernel at bind time.
    for (int i = 0; i < count; ++i) sources_.emplace_back(EndPoint(src[i], 0));
}

KernelSocketStream* KernelSocketClient::create_stream(int family) {
    // TCP_NODELAY is a TCP option, so it is not requested for UNIX-domain sockets.
    const int fd = make_socket(family, 0, true, family != AF_UNIX);
    return fd < 0 ? nullptr : new KernelSocketStream(fd);
}

int KernelSocketClient::fd_connect(int fd, const sockaddr* addr, socklen_t addrlen) {
    return net::connect(fd, addr, addrlen, Timeout(timeout_));
}

ISocketStream* KernelSocketClient::connect_stream(const sockaddr* remote, socklen_t remote_len,
                                                  const sockaddr_storage* bind_to) {
    // The stream owns the descriptor from here on, so every early return below closes it.
    std::unique_ptr<KernelSocketStream> stream(create_stream(remote->sa_family));
    if (!stream) LOG_ERROR_RETURN(0, nullptr, "Failed to create socket fd");
    // Options go on before bind and connect, because some, such as SO_REUSEADDR, matter only if
    // set by then.
    if (opts_.setsockopt(stream->fd()) < 0) return nullptr;
    stream->timeout(timeout_);
    if (bind_to && ::bind(stream->fd(), bind_to->get_sockaddr(), bind_to->get_socklen()) < 0) {
        LOG_ERRNO_RETURN(0, nullptr, "fail to bind socket");
    }
    if (fd_connect(stream->fd(), remote, remote_len) < 0) {
        LOG_ERRNO_RETURN(0, nullptr, "Failed to connect to ", to_endpoint(remote));
    }
    return stream.release();
}

ISocketStream* KernelSocketClient::connect(const EndPoint& remote, const EndPoint* local) {
    const sockaddr_storage* bind_to = nullptr;
    sockaddr_storage local_addr;
    // A local address of the other IP family is ignored, and the choice falls to the configured
    // sources as if none had been given.
    if (local && local->is_ipv4() == remote.is_ipv4()) {
        local_addr = sockaddr_storage(*local);
        bind_to = &local_addr;
    } else if (!sources_.empty()) {
        bind_to = &sources_[rand() % sources_.size()];
    }
    const sockaddr_storage addr(remote);
    return connect_stream(addr.get_sockaddr(), addr.get_socklen(), bind_to);
}

ISocketStream* KernelSocketClient::connect(const char* path, size_t count) {
    sockaddr_un addr;
    if (fill_uds_path(addr, path, count) < 0) return nullptr;
    return connect_stream(reinterpret_cast<sockaddr*>(&addr), sizeof(addr), nullptr);
}

ISocketClient* new_tcp_socket_client(IPAddr* src, int count) {
    return new KernelSocketClient(src, count);
}

ISocketClient* new_uds_client() {
    return new KernelSocketClient();
}

}  // namespace keltan::net
