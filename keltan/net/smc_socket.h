#pragma once
// Shared Memory Communications sockets (AF_SMC): TCP-compatible endpoints
// whose data may move through shared memory. There is no fall-back to TCP:
// where the kernel lacks the family, connects and binds fail.

#include "keltan/net/kernel_socket.h"

namespace keltan::net {

inline constexpr int kAfSmc = 43;

// SMC over IPv6 is protocol 1, over IPv4 protocol 0.
inline int smc_protocol(bool ipv6) {
    return ipv6 ? 1 : 0;
}

class SMCSocketClient : public KernelSocketClient {
public:
    explicit SMCSocketClient(SocketSyscall syscall = ::socket) : syscall_(syscall) {}

protected:
    KernelSocketStream* create_stream(int family) override;

private:
    SocketSyscall syscall_;
};

class SMCSocketServer : public KernelSocketServer {
public:
    explicit SMCSocketServer(SocketSyscall syscall = ::socket)
        : KernelSocketServer(false, true), syscall_(syscall) {}

    int bind(const EndPoint& ep) override;
    // -1 with ENOSYS: SMC has no UNIX-domain form.
    int bind(const char* path, size_t count = 0) override;

private:
    SocketSyscall syscall_;
};

}  // namespace keltan::net
