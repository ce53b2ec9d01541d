#pragma once
// TCP sockets that send with MSG_ZEROCOPY: the kernel sends straight from the
// caller's pages, and every send waits for the completion notice on the
// socket's error queue so that the caller may reuse its buffer at once.

#include <cstdint>

#include "keltan/net/kernel_socket.h"

namespace keltan::net {

// Whether the running kernel (4.15 or newer) supports zero-copy sends;
// worked out once.
bool zerocopy_available();
// Reads one completion notice; its upper bound of completed sends goes to
// `counter`. -1 with EAGAIN when none is queued.
int recv_errqueue(int fd, uint32_t& counter);
// Waits until the send numbered `counter` (counting from 0) has completed.
int zerocopy_confirm(int fd, uint32_t counter, Timeout deadline);

class ZeroCopySocketStream : public KernelSocketStream {
public:
    explicit ZeroCopySocketStream(int fd);

protected:
    ssize_t do_send(int fd, const void* buf, size_t count, int flags, Timeout deadline) override;
    ssize_t do_sendmsg(int fd, const msghdr* msg, int flags, Timeout deadline) override;

private:
    uint32_t counter_ = 0;   // zero-copy sends made; wraps around
    bool zerocopy_ = false;  // whether the socket took SO_ZEROCOPY
};

class ZeroCopySocketClient : public KernelSocketClient {
protected:
    KernelSocketStream* create_stream(int family) override;
};

class ZeroCopySocketServer : public KernelSocketServer {
public:
    ZeroCopySocketServer() : KernelSocketServer(false, true) {}
    // 0, or -1 (logged) when the kernel cannot send zero-copy.
    int init();

protected:
    KernelSocketStream* create_stream(int fd) override;
};

}  // namespace keltan::net
