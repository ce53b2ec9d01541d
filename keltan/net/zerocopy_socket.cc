#include "keltan/net/zerocopy_socket.h"

#include <linux/errqueue.h>
#include <sys/socket.h>

#include "keltan/common/alog.h"
#include "keltan/common/version.h"
#include "keltan/net/basic_socket.h"

namespace keltan::net {

bool zerocopy_available() {
    static const bool available = [] {
        int cmp = 0;
        return kernel_version_compare("4.15", cmp) == 0 && cmp >= 0;
    }();
    return available;
}

int recv_errqueue(int fd, uint32_t& counter) {
    char control[128];
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE) < 0) return -1;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (!cm) LOG_ERROR_RETURN(0, -1, "Fail to get control message header");
    auto* err = reinterpret_cast<sock_extended_err*>(CMSG_DATA(cm));
    if (err->ee_origin != SO_EE_ORIGIN_ZEROCOPY) LOG_ERROR_RETURN(0, -1, "wrong origin");
    if (err->ee_errno != 0) LOG_ERROR_RETURN(0, -1, "wrong error code ", err->ee_errno);
    if (err->ee_code & SO_EE_CODE_ZEROCOPY_COPIED) LOG_DEBUG("deferred copy occurs, might harm performance");
    counter = err->ee_data;
    return 0;
}

namespace {

// Whether the notice with upper bound `c` covers the send numbered `n`,
// compared as serial numbers so that the count may wrap around 2^32.
bool covers(uint32_t c, uint32_t n) {
    return static_cast<int32_t>(c - n) >= 0;
}

}  // namespace

int zerocopy_confirm(int fd, uint32_t counter, Timeout deadline) {
    for (;;) {
        uint32_t c = 0;
        if (recv_errqueue(fd, c) == 0) {
            if (covers(c, counter)) return 0;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        if (CURRENT->vcpu->master_engine->wait_for_fd(fd, EVENT_ERROR, deadline) < 0) return -1;
    }
}

ZeroCopySocketStream::ZeroCopySocketStream(int fd) : KernelSocketStream(fd) {
    int on = 1;
    zerocopy_ = ::setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &on, sizeof(on)) == 0;
}

ssize_t ZeroCopySocketStream::do_send(int fd, const void* buf, size_t count, int flags, Timeout deadline) {
    iovec iov{const_cast<void*>(buf), count};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return do_sendmsg(fd, &msg, flags, deadline);
}

ssize_t ZeroCopySocketStream::do_sendmsg(int fd, const msghdr* msg, int flags, Timeout deadline) {
    // The kernel ignores MSG_ZEROCOPY on a socket that refused SO_ZEROCOPY
    // and would never post the notice waited for below.
    if (!zerocopy_) return net::sendmsg(fd, msg, flags, deadline);
    const ssize_t sent = net::sendmsg(fd, msg, flags | MSG_ZEROCOPY, deadline);
    if (sent < 0) return sent;
    const uint32_t n = counter_++;
    // The bytes are queued whatever the confirmation says: reporting them as
    // unsent would make the caller send them twice. A late notice is read
    // on by the next send's confirmation.
    zerocopy_confirm(fd, n, deadline);
    return sent;
}

KernelSocketStream* ZeroCopySocketClient::create_stream(int family) {
    const int fd = make_socket(family, 0, true, family != AF_UNIX);
    return fd < 0 ? nullptr : new ZeroCopySocketStream(fd);
}

int ZeroCopySocketServer::init() {
    if (!zerocopy_available()) LOG_ERROR_RETURN(0, -1, "zerocopy not available");
    return 0;
}

KernelSocketStream* ZeroCopySocketServer::create_stream(int fd) {
    return new ZeroCopySocketStream(fd);
}

ISocketClient* new_zerocopy_tcp_client() {
    return new ZeroCopySocketClient();
}

ISocketServer* new_zerocopy_tcp_server() {
    auto* server = new ZeroCopySocketServer();
    if (server->init() == 0) return server;
    const int saved_errno = errno;
    delete server;
    errno = saved_errno;
    return nullptr;
}

}  // namespace keltan::net
