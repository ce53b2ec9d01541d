/*
 * Resolves host names through getaddrinfo and finds the local address used to talk to a peer. Name
 * lookups meet in one routine that walks the resolver's list and passes IPv4 and IPv6 addresses to
 * a callback, whose negative answer stops the walk; the array version is a callback that refuses
 * once its buffer is full. The peer probe by name takes one address that way and hands it to the
 * socket-based probe.
 */
#include "keltan/net/host_lookup.h"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "keltan/common/alog.h"

namespace keltan::net {

int _gethostbyname(std::string_view host, Delegate<int, IPAddr> callback) {
    if (host.empty()) return -1;
    // The view need not end in a NUL, which getaddrinfo requires.
    const std::string name(host);
    addrinfo hints{};
    hints.ai_flags = AI_V4MAPPED | AI_ALL;
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list one address once per type, and the callback would
    // see duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int saved_errno = errno;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        LOG_ERROR("Fail to getaddrinfo: ", gai_strerror(rc));
        errno = saved_errno;
        return -1;
    }
    int count = 0;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        IPAddr addr;
        if (ai->ai_family == AF_INET6) {
            addr = IPAddr(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        } else if (ai->ai_family == AF_INET) {
            addr = IPAddr(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
        } else {
            LOG_DEBUG("skip unsupported address family ", ai->ai_family);
            continue;
        }
        if (callback && callback(addr) < 0) break;
        ++count;
    }
    freeaddrinfo(result);
    return count;
}

int gethostbyname(std::string_view host, IPAddr* buffer, size_t capacity) {
    size_t stored = 0;
    auto store = [&](IPAddr addr) {
        // With capacity 2 and three addresses found, the third call lands here, ends the walk and
        // leaves the count at 2.
        if (stored >= capacity) return -1;
        buffer[stored++] = addr;
        return 0;
    };
    return _gethostbyname(host, TempDelegate<int, IPAddr>(store));
}

IPAddr gethostbypeer(IPAddr peer) {
    const int fd = ::socket(peer.is_ipv4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR("Cannot create udp socket", ' ', ERRNO());
        return IPAddr();
    }
    const sockaddr_storage remote(EndPoint(peer, 8080));
    if (::connect(fd, remote.get_sockaddr(), remote.get_socklen()) < 0) {
        LOG_ERROR("Cannot connect remote", ' ', ERRNO());
        ::close(fd);
        return IPAddr();
    }
    sockaddr_storage local;
    socklen_t len = sizeof(::sockaddr_storage);
    IPAddr result;
    // Connecting made the kernel choose a source address, so this can only be asked afterwards.
    if (::getsockname(fd, local.get_sockaddr(), &len) == 0) result = local.to_endpoint().addr;
    ::close(fd);
    return result;
}

IPAddr gethostbypeer(std::string_view host) {
    IPAddr remote;
    if (gethostbyname(host, &remote, 1) <= 0) return IPAddr();
    LOG_DEBUG("Resolved remote host ip ", NamedValue("remote", remote));
    return gethostbypeer(remote);
}

}  // namespace keltan::net
