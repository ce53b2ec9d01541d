#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "keltan/net/basic_socket.h"
#include "keltan/net/kernel_socket.h"

namespace keltan::net {

namespace {

ssize_t no_such_call() {
    errno = ENOSYS;
    return -1;
}

// Lets the vCPU's engine drop what it registered for `fd` before the number
// can be reused.
void forget_fd(int fd) {
    if (CURRENT) CURRENT->vcpu->master_engine->wait_for_fd(fd, 0, Timeout(0));
}

// While `read` still needs many bytes, the socket's receive
// low-water mark makes the kernel wake the reader once they are there instead
// of at every segment that arrives: a bulk body then costs a few wake-ups and
// large copies. The mark never exceeds what the read still needs, so it never
// waits for bytes the peer has no reason to send, and it is back at 1 before
// the stream is used for anything else.
class ReceiveLowWater {
public:
    explicit ReceiveLowWater(int fd) : fd_(fd) {}
    ~ReceiveLowWater() { set(1); }
    ReceiveLowWater(const ReceiveLowWater&) = delete;
    ReceiveLowWater& operator=(const ReceiveLowWater&) = delete;

    void still_needed(size_t bytes) {
        // Below this the next segment or two bring the rest anyway.
        constexpr size_t kWorthIt = 64 << 10;
        constexpr size_t kCap = 1 << 20;
        set(bytes < kWorthIt ? 1 : static_cast<int>(std::min(bytes, kCap)));
    }

private:
    void set(int mark) {
        if (mark == mark_) return;
        const int saved_errno = errno;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) mark_ = mark;
        errno = saved_errno;
    }

    const int fd_;
    int mark_ = 1;
};

}  // namespace

ssize_t SocketStreamBase::read(void*, size_t) {
    return no_such_call();
}
ssize_t SocketStreamBase::write(const void*, size_t) {
    return no_such_call();
}
ssize_t SocketStreamBase::recv(void*, size_t, int) {
    return no_such_call();
}
ssize_t SocketStreamBase::recv(const iovec*, int, int) {
    return no_such_call();
}

// A stream deleted on a failure path must not hide the failure's errno.
KernelSocketStream::~KernelSocketStream() {
    if (fd_ < 0) return;
    const int saved_errno = errno;
    ::shutdown(fd_, SHUT_RDWR);
    close();
    errno = saved_errno;
}

int KernelSocketStream::close() {
    if (fd_ < 0) return 0;
    forget_fd(fd_);
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
}

int KernelSocketStream::shutdown(ShutdownHow how) {
    return ::shutdown(fd_, static_cast<int>(how));
}

ssize_t KernelSocketStream::read(void* buf, size_t count) {
    const Timeout deadline(timeout_);
    ReceiveLowWater low_water(fd_);
    size_t done = 0;
    while (done < count) {
        // The first call takes what is there; only a read left short waits
        // for the rest in bulk.
        if (done > 0) low_water.still_needed(count - done);
        const ssize_t r = do_recv(fd_, static_cast<char*>(buf) + done, count - done, 0, deadline);
        if (r < 0) return -1;
        if (r == 0) break;
        done += r;
    }
    return done;
}

ssize_t KernelSocketStream::write(const void* buf, size_t count) {
    const Timeout deadline(timeout_);
    size_t done = 0;
    while (done < count) {
        const ssize_t r =
            do_send(fd_, static_cast<const char*>(buf) + done, count - done, MSG_NOSIGNAL, deadline);
        if (r < 0) return -1;
        if (r == 0) break;
        done += r;
    }
    return done;
}

ssize_t KernelSocketStream::vector_n(const iovec* iov, int iovcnt, bool sending) {
    constexpr int kOnStack = 8;
    iovec stack_copy[kOnStack];
    std::unique_ptr<iovec[]> heap_copy;
    iovec* v = stack_copy;
    if (iovcnt > kOnStack) {
        heap_copy.reset(new iovec[iovcnt]);
        v = heap_copy.get();
    }
    std::copy(iov, iov + iovcnt, v);
    const Timeout deadline(timeout_);
    ssize_t done = 0;
    iov_advance(v, iovcnt, 0);
    while (iovcnt > 0) {
        msghdr msg{};
        msg.msg_iov = v;
        msg.msg_iovlen = iovcnt;
        const ssize_t r =
            sending ? do_sendmsg(fd_, &msg, MSG_NOSIGNAL, deadline) : do_recvmsg(fd_, &msg, 0, deadline);
        if (r < 0) return -1;
        if (r == 0) break;
        done += r;
        iov_advance(v, iovcnt, r);
    }
    return done;
}

ssize_t KernelSocketStream::readv(const iovec* iov, int iovcnt) {
    return vector_n(iov, iovcnt, false);
}

ssize_t KernelSocketStream::writev(const iovec* iov, int iovcnt) {
    return vector_n(iov, iovcnt, true);
}

ssize_t KernelSocketStream::recv(void* buf, size_t count, int flags) {
    return do_recv(fd_, buf, count, flags, Timeout(timeout_));
}

ssize_t KernelSocketStream::recv(const iovec* iov, int iovcnt, int flags) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = iovcnt;
    return do_recvmsg(fd_, &msg, flags, Timeout(timeout_));
}

ssize_t KernelSocketStream::send(const void* buf, size_t count, int flags) {
    return do_send(fd_, buf, count, flags | MSG_NOSIGNAL, Timeout(timeout_));
}

ssize_t KernelSocketStream::send(const iovec* iov, int iovcnt, int flags) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = iovcnt;
    return do_sendmsg(fd_, &msg, flags | MSG_NOSIGNAL, Timeout(timeout_));
}

ssize_t KernelSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    return sendfile_n(fd_, in_fd, &offset, count, Timeout::never());
}

void* KernelSocketStream::get_underlay_object(uint64_t) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
}

int KernelSocketStream::setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) {
    return ::setsockopt(fd_, level, opt_name, opt_val, opt_len);
}

int KernelSocketStream::getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) {
    return ::getsockopt(fd_, level, opt_name, opt_val, opt_len);
}

int KernelSocketStream::getsockname(EndPoint& addr) {
    return do_get_name(fd_, &::getsockname, addr);
}
int KernelSocketStream::getpeername(EndPoint& addr) {
    return do_get_name(fd_, &::getpeername, addr);
}
int KernelSocketStream::getsockname(char* path, size_t count) {
    return do_get_name(fd_, &::getsockname, path, count);
}
int KernelSocketStream::getpeername(char* path, size_t count) {
    return do_get_name(fd_, &::getpeername, path, count);
}

ssize_t KernelSocketStream::do_send(int fd, const void* buf, size_t count, int flags, Timeout deadline) {
    return net::send(fd, buf, count, flags, deadline);
}
ssize_t KernelSocketStream::do_sendmsg(int fd, const msghdr* msg, int flags, Timeout deadline) {
    return net::sendmsg(fd, msg, flags, deadline);
}
ssize_t KernelSocketStream::do_recv(int fd, void* buf, size_t count, int flags, Timeout deadline) {
    return net::recv(fd, buf, count, flags, deadline);
}
ssize_t KernelSocketStream::do_recvmsg(int fd, msghdr* msg, int flags, Timeout deadline) {
    return net::recvmsg(fd, msg, flags, deadline);
}

}  // namespace keltan::net
