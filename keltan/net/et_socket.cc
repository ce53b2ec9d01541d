/*
 * Implements the socket data path on top of the per-thread edge-triggered poller. Streams and
 * listeners register their descriptor once through watch; each operation then runs its system call
 * inside wait_for_state, which sleeps in a reader or writer slot after EAGAIN until the poller
 * interrupts it. A slot holds one thread, so at most one reader and one writer may wait on a
 * socket at a time.
 */
#include "keltan/net/et_socket.h"

#include <sys/sendfile.h>

namespace keltan::net {

ssize_t ETKernelSocketStream::do_send(int fd, const void* buf, size_t count, int flags, Timeout deadline) {
    return wait_for_state(kWriter, deadline, [&] { return ::send(fd, buf, count, flags); });
}

ssize_t ETKernelSocketStream::do_sendmsg(int fd, const msghdr* msg, int flags, Timeout deadline) {
    return wait_for_state(kWriter, deadline, [&] { return ::sendmsg(fd, msg, flags); });
}

ssize_t ETKernelSocketStream::do_recv(int fd, void* buf, size_t count, int flags, Timeout deadline) {
    return wait_for_state(kReader, deadline, [&] { return ::recv(fd, buf, count, flags); });
}

ssize_t ETKernelSocketStream::do_recvmsg(int fd, msghdr* msg, int flags, Timeout deadline) {
    return wait_for_state(kReader, deadline, [&] { return ::recvmsg(fd, msg, flags); });
}

ssize_t ETKernelSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    size_t done = 0;
    while (done < count) {
        // The kernel advances the local `offset` through the pointer, so each round resumes where
        // the last one stopped and only the count needs `done`.
        const ssize_t r = wait_for_state(kWriter, Timeout(timeout_),
                                         [&] { return ::sendfile(fd_, in_fd, &offset, count - done); });
        if (r < 0) return -1;
        if (r == 0) break;
        done += r;
    }
    return done;
}

KernelSocketStream* ETKernelSocketClient::create_stream(int family) {
    const int fd = make_socket(family, 0, true, family != AF_UNIX);
    // The constructor registers the descriptor with the calling thread's poller.
    return fd < 0 ? nullptr : new ETKernelSocketStream(fd);
}

KernelSocketStream* ETKernelSocketServer::create_stream(int fd) {
    return new ETKernelSocketStream(fd);
}

int ETKernelSocketServer::do_accept(sockaddr* addr, socklen_t* addrlen) {
    // No deadline applies: the wait ends with a connection, an error, or an interrupt whose code
    // is not ENXIO.
    return wait_for_state(kReader, Timeout::never(),
                          [&] { return ::accept4(listen_fd_, addr, addrlen, SOCK_NONBLOCK); });
}

template <typename Bind>
int ETKernelSocketServer::watch_new_listener(Bind bind) {
    // Taken before the bind, which may create the socket. A later bind on the same socket finds it
    // already there and does not register it twice.
    const bool had_listener = listen_fd_ >= 0;
    const int r = bind();
    // Registered even when the bind failed: the next bind reuses the socket.
    if (!had_listener && listen_fd_ >= 0) watch(listen_fd_);
    return r;
}

int ETKernelSocketServer::bind(const EndPoint& ep) {
    // The qualified name calls the base version; an unqualified one would dispatch back to this
    // override.
    return watch_new_listener([&] { return KernelSocketServer::bind(ep); });
}

int ETKernelSocketServer::bind(const char* path, size_t count) {
    return watch_new_listener([&] { return KernelSocketServer::bind(path, count); });
}

// et_poller_init must have run on the OS thread before streams are created there: watch does
// nothing without a poller, and no event would then wake a waiting thread.
ISocketClient* new_et_tcp_socket_client() {
    return new ETKernelSocketClient();
}

ISocketServer* new_et_tcp_socket_server() {
    return new ETKernelSocketServer();
}

}  // namespace keltan::net
