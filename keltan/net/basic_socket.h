#pragma once
// System-call wrappers that let a runtime thread use a non-blocking socket as
// if it blocked: when the kernel answers EAGAIN, the thread sleeps in its
// vCPU's event engine until the descriptor is ready or the deadline passes,
// and the OS thread runs the vCPU's other threads meanwhile. Every call must
// run on a runtime thread; failures are -1 with errno (ETIMEDOUT at the
// deadline, the interrupter's code when another thread interrupts the wait).

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>

#include "keltan/io/event_engine.h"
#include "keltan/net/addr.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/timeout.h"
#include "keltan/thread/vcpu.h"

namespace keltan::net {

class ISocketStream;

int set_fd_nonblocking(int fd);
int set_socket_nonblocking(int fd);
// The socket call with SOCK_NONBLOCK added to `type`.
int socket(int domain, int type, int protocol);

// Repeats `call` (which returns a count or -1 with errno) through EINTR and,
// after EAGAIN, once `fd` is ready for `interest`.
template <typename Call>
auto retry_when_ready(int fd, uint32_t interest, Timeout deadline, Call call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        if (CURRENT->vcpu->master_engine->wait_for_fd(fd, interest, deadline) < 0) return -1;
    }
}

// Single calls.
int connect(int fd, const sockaddr* addr, socklen_t addrlen, Timeout deadline = {});
// The accepted socket is non-blocking.
int accept(int fd, sockaddr* addr, socklen_t* addrlen, Timeout deadline = {});
ssize_t read(int fd, void* buf, size_t count, Timeout deadline = {});
ssize_t readv(int fd, const iovec* iov, int iovcnt, Timeout deadline = {});
ssize_t recv(int fd, void* buf, size_t count, int flags, Timeout deadline = {});
ssize_t recvmsg(int fd, msghdr* msg, int flags, Timeout deadline = {});
ssize_t send(int fd, const void* buf, size_t count, int flags, Timeout deadline = {});
ssize_t sendmsg(int fd, const msghdr* msg, int flags, Timeout deadline = {});
// sendmsg of `iov` alone, MSG_NOSIGNAL always added.
ssize_t sendv(int fd, const iovec* iov, int iovcnt, int flags, Timeout deadline = {});
ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count, Timeout deadline = {});
// send and sendv with MSG_NOSIGNAL: a closed peer gives EPIPE, not SIGPIPE.
ssize_t write(int fd, const void* buf, size_t count, Timeout deadline = {});
ssize_t writev(int fd, const iovec* iov, int iovcnt, Timeout deadline = {});

// Full-length loops: the total moved (less only at the end of the stream),
// or -1 when any round fails, whatever earlier rounds moved. The vector
// forms consume the caller's array in place.
ssize_t read_n(int fd, void* buf, size_t count, Timeout deadline = {});
ssize_t readv_n(int fd, iovec* iov, int iovcnt, Timeout deadline = {});
ssize_t send_n(int fd, const void* buf, size_t count, int flags, Timeout deadline = {});
ssize_t sendv_n(int fd, iovec* iov, int iovcnt, int flags, Timeout deadline = {});
ssize_t write_n(int fd, const void* buf, size_t count, Timeout deadline = {});
ssize_t writev_n(int fd, iovec* iov, int iovcnt, Timeout deadline = {});
ssize_t sendfile_n(int out_fd, int in_fd, off_t* offset, size_t count, Timeout deadline = {});
// Copies a file range into any stream through its write(), 64 KiB at a time
// through the caller's stack; `deadline` is not used.
ssize_t sendfile_n(ISocketStream* stream, int in_fd, off_t offset, size_t count, Timeout deadline = {});

// Consumes `n` bytes from the front of an iovec array: the first entry left
// is shortened and `iov`/`iovcnt` move past the used ones.
void iov_advance(iovec*& iov, int& iovcnt, size_t n);

using SockNameGetter = int (*)(int, sockaddr*, socklen_t*);
// The endpoint of getsockname or getpeername; 0 or -1.
int do_get_name(int fd, SockNameGetter getter, EndPoint& out);
// The UNIX-domain path, copied as strncpy does; -1 for an unnamed socket.
int do_get_name(int fd, SockNameGetter getter, char* path, size_t count);
// A zeroed AF_UNIX address holding `count` bytes of `path` (0: its strlen);
// -1 with ENAMETOOLONG (logged) above 107 bytes.
int fill_uds_path(sockaddr_un& addr, const char* path, size_t count);

}  // namespace keltan::net
