/*
 * Runs socket system calls on non-blocking descriptors and parks the calling runtime thread when
 * the kernel is not ready. The single-call wrappers hand a lambda to retry_when_ready, which tries
 * the call first and waits in the vCPU's engine only after EAGAIN; connect has its own loop
 * because its result arrives separately. The full-length forms are built on the single calls
 * through two loops, one counting bytes and one consuming an iovec array. The same deadline object
 * goes to every round, so progress does not renew it.
 */
#include "keltan/net/basic_socket.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace keltan::net {

// Reads the flags first because F_SETFL replaces the whole set; writing O_NONBLOCK alone would
// clear others such as O_APPEND.
int set_fd_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return flags;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// FIONBIO changes the non-blocking mode alone, so one system call does without the read and write
// back of set_fd_nonblocking.
int set_socket_nonblocking(int fd) {
    int on = 1;
    return ioctl(fd, FIONBIO, &on);
}

int socket(int domain, int type, int protocol) {
    return ::socket(domain, type | SOCK_NONBLOCK, protocol);
}

int connect(int fd, const sockaddr* addr, socklen_t addrlen, Timeout deadline) {
    bool interrupted = false;
    for (;;) {
        if (::connect(fd, addr, addrlen) == 0) return 0;
        if (errno == EINTR) {
            interrupted = true;
            continue;
        }
        // A connect cut short by a signal goes on in the background; asking
        // again may then answer EADDRINUSE instead of EINPROGRESS.
        if (errno == EINPROGRESS || (interrupted && errno == EADDRINUSE)) break;
        return -1;
    }
    // Writability only says that the attempt has ended, not that it succeeded; the outcome is read
    // from SO_ERROR below.
    if (CURRENT->vcpu->master_engine->wait_for_fd(fd, EVENT_WRITE, deadline) < 0) return -1;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
    // getsockopt itself succeeds even for a refused connection: the failure is the value in `err`,
    // which has to be moved to errno for the caller.
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int accept(int fd, sockaddr* addr, socklen_t* addrlen, Timeout deadline) {
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so accept4 sets
    // it in the same call.
    return retry_when_ready(fd, EVENT_READ, deadline,
                            [&] { return ::accept4(fd, addr, addrlen, SOCK_NONBLOCK); });
}

ssize_t read(int fd, void* buf, size_t count, Timeout deadline) {
    // The leading :: matters here and in the wrappers below: a plain read would find this wrapper
    // again, with its default deadline, and recurse.
    return retry_when_ready(fd, EVENT_READ, deadline, [&] { return ::read(fd, buf, count); });
}

ssize_t readv(int fd, const iovec* iov, int iovcnt, Timeout deadline) {
    // Checked before the shortcut below touches the first entry; a zero count is an error here,
    // not an empty read.
    if (iovcnt <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (iovcnt == 1) return read(fd, iov->iov_base, iov->iov_len, deadline);
    return retry_when_ready(fd, EVENT_READ, deadline, [&] { return ::readv(fd, iov, iovcnt); });
}

ssize_t recv(int fd, void* buf, size_t count, int flags, Timeout deadline) {
    return retry_when_ready(fd, EVENT_READ, deadline, [&] { return ::recv(fd, buf, count, flags); });
}

ssize_t recvmsg(int fd, msghdr* msg, int flags, Timeout deadline) {
    return retry_when_ready(fd, EVENT_READ, deadline, [&] { return ::recvmsg(fd, msg, flags); });
}

ssize_t send(int fd, const void* buf, size_t count, int flags, Timeout deadline) {
    return retry_when_ready(fd, EVENT_WRITE, deadline, [&] { return ::send(fd, buf, count, flags); });
}

ssize_t sendmsg(int fd, const msghdr* msg, int flags, Timeout deadline) {
    return retry_when_ready(fd, EVENT_WRITE, deadline, [&] { return ::sendmsg(fd, msg, flags); });
}

ssize_t sendv(int fd, const iovec* iov, int iovcnt, int flags, Timeout deadline) {
    msghdr msg{};
    // The cast is needed because msghdr has a non-const pointer; sendmsg only reads the entries.
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = iovcnt;
    return sendmsg(fd, &msg, flags | MSG_NOSIGNAL, deadline);
}

ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count, Timeout deadline) {
    // Waits for room in out_fd only. With a non-null `offset` the kernel advances it by the bytes
    // sent; otherwise the file position of in_fd moves.
    return retry_when_ready(out_fd, EVENT_WRITE, deadline,
                            [&] { return ::sendfile(out_fd, in_fd, offset, count); });
}

ssize_t write(int fd, const void* buf, size_t count, Timeout deadline) {
    // Goes through send because plain write takes no flags, so `fd` must be a socket.
    return send(fd, buf, count, MSG_NOSIGNAL, deadline);
}

ssize_t writev(int fd, const iovec* iov, int iovcnt, Timeout deadline) {
    return sendv(fd, iov, iovcnt, 0, deadline);
}

// With entries of 4 and 6 bytes and n = 5, the first is passed, n becomes 1, and the second starts
// one byte later with 5 left. Empty entries at the front are passed even when n is 0, and any
// surplus beyond the array is ignored.
void iov_advance(iovec*& iov, int& iovcnt, size_t n) {
    while (iovcnt > 0 && n >= iov->iov_len) {
        n -= iov->iov_len;
        ++iov;
        --iovcnt;
    }
    if (iovcnt > 0 && n > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + n;
        iov->iov_len -= n;
    }
}

namespace {

// Repeats `one(done)` (which moves bytes from offset `done`) until `count`
// bytes are moved, the stream ends, or a round fails.
template <typename One>
ssize_t loop_n(size_t count, One one) {
    size_t done = 0;
    while (done < count) {
        const ssize_t r = one(done);
        if (r < 0) return -1;
        if (r == 0) break;
        done += r;
    }
    return done;
}

template <typename One>
ssize_t loop_v_n(iovec* iov, int iovcnt, One one) {
    ssize_t done = 0;
    // Empty entries are skipped so that an all-empty tail does not read as
    // the end of the stream.
    iov_advance(iov, iovcnt, 0);
    // The first entry left has at least one byte here, since iov_advance also passes empty entries
    // after each round. A zero result therefore comes from the stream, not from an empty request.
    while (iovcnt > 0) {
        const ssize_t r = one(iov, iovcnt);
        if (r < 0) return -1;
        if (r == 0) break;
        done += r;
        iov_advance(iov, iovcnt, r);
    }
    return done;
}

}  // namespace

ssize_t read_n(int fd, void* buf, size_t count, Timeout deadline) {
    return loop_n(
        count, [&](size_t done) { return read(fd, static_cast<char*>(buf) + done, count - done, deadline); });
}

ssize_t readv_n(int fd, iovec* iov, int iovcnt, Timeout deadline) {
    // The entries are changed in place, but the pointer and count are copies: after a short result
    // the caller's own still name the start of the array.
    return loop_v_n(iov, iovcnt, [&](iovec* v, int n) { return readv(fd, v, n, deadline); });
}

ssize_t send_n(int fd, const void* buf, size_t count, int flags, Timeout deadline) {
    return loop_n(count, [&](size_t done) {
        return send(fd, static_cast<const char*>(buf) + done, count - done, flags, deadline);
    });
}

ssize_t sendv_n(int fd, iovec* iov, int iovcnt, int flags, Timeout deadline) {
    return loop_v_n(iov, iovcnt, [&](iovec* v, int n) { return sendv(fd, v, n, flags, deadline); });
}

ssize_t write_n(int fd, const void* buf, size_t count, Timeout deadline) {
    return send_n(fd, buf, count, MSG_NOSIGNAL, deadline);
}

ssize_t writev_n(int fd, iovec* iov, int iovcnt, Timeout deadline) {
    return sendv_n(fd, iov, iovcnt, 0, deadline);
}

ssize_t sendfile_n(int out_fd, int in_fd, off_t* offset, size_t count, Timeout deadline) {
    // `done` shortens the count but is not added to the offset, which the kernel has already
    // advanced in the previous round.
    return loop_n(count,
                  [&](size_t done) { return sendfile(out_fd, in_fd, offset, count - done, deadline); });
}

}  // namespace keltan::net
