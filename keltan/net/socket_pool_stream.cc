/*
 * Decides, through the flag drop_, whether a lent connection may be lent again. The data calls
 * hand a lambda to reading() or writing(), which runs it on the wrapped stream and overwrites the
 * flag from its result, while close() and shutdown() set the flag directly. The destructor passes
 * the flag to the pool's give_back(), so the last call that touched it counts.
 */
#include "keltan/common/iovector.h"
#include "keltan/net/socket_pool.h"

namespace keltan::net {

// A read that fails or meets the end leaves the connection unusable; so does
// a failed write, since the peer may have got part of it.
template <typename Call>
ssize_t PooledTCPSocketStream::reading(size_t count, Call call) {
    // An empty read would return 0 and look like the end of the stream, condemning a healthy
    // connection.
    if (count == 0) return 0;
    const ssize_t n = call();
    drop_ = n <= 0;
    return n;
}

template <typename Call>
ssize_t PooledTCPSocketStream::writing(size_t count, Call call) {
    if (count == 0) return 0;
    const ssize_t n = call();
    // Unlike in reading(), a result of 0 is no sign of the end here and keeps the connection.
    drop_ = n < 0;
    return n;
}

int PooledTCPSocketStream::close() {
    drop_ = true;
    underlay_->close();
    return 0;
}

int PooledTCPSocketStream::shutdown(ShutdownHow how) {
    // Even with one direction shut, the connection is of no use to another borrower.
    drop_ = true;
    return underlay_->shutdown(how);
}

ssize_t PooledTCPSocketStream::read(void* buf, size_t count) {
    return reading(count, [&] { return underlay_->read(buf, count); });
}

ssize_t PooledTCPSocketStream::readv(const iovec* iov, int iovcnt) {
    return reading(iov_total(iov, iovcnt), [&] { return underlay_->readv(iov, iovcnt); });
}

ssize_t PooledTCPSocketStream::readv_mutable(iovec* iov, int iovcnt) {
    // The total is computed before the call, as the wrapped stream may consume the array while it
    // reads.
    return reading(iov_total(iov, iovcnt), [&] { return underlay_->readv_mutable(iov, iovcnt); });
}

ssize_t PooledTCPSocketStream::recv(void* buf, size_t count, int flags) {
    return reading(count, [&] { return underlay_->recv(buf, count, flags); });
}

ssize_t PooledTCPSocketStream::recv(const iovec* iov, int iovcnt, int flags) {
    return reading(iov_total(iov, iovcnt), [&] { return underlay_->recv(iov, iovcnt, flags); });
}

ssize_t PooledTCPSocketStream::write(const void* buf, size_t count) {
    return writing(count, [&] { return underlay_->write(buf, count); });
}

ssize_t PooledTCPSocketStream::writev(const iovec* iov, int iovcnt) {
    return writing(iov_total(iov, iovcnt), [&] { return underlay_->writev(iov, iovcnt); });
}

ssize_t PooledTCPSocketStream::writev_mutable(iovec* iov, int iovcnt) {
    return writing(iov_total(iov, iovcnt), [&] { return underlay_->writev_mutable(iov, iovcnt); });
}

ssize_t PooledTCPSocketStream::send(const void* buf, size_t count, int flags) {
    return writing(count, [&] { return underlay_->send(buf, count, flags); });
}

ssize_t PooledTCPSocketStream::send(const iovec* iov, int iovcnt, int flags) {
    return writing(iov_total(iov, iovcnt), [&] { return underlay_->send(iov, iovcnt, flags); });
}

ssize_t PooledTCPSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    return writing(count, [&] { return underlay_->sendfile(in_fd, offset, count); });
}

}  // namespace keltan::net
