/*
 * Plugs the AF_SMC family into the kernel-socket client and server: the overrides pick the
 * protocol from the endpoint's address family, and the factories build objects that use the
 * system's own socket call.
 */
#include "keltan/net/smc_socket.h"

namespace keltan::net {

KernelSocketStream* SMCSocketClient::create_stream(int family) {
    const int fd = make_socket(kAfSmc, smc_protocol(family == AF_INET6), true, true, syscall_);
    return fd < 0 ? nullptr : new KernelSocketStream(fd);
}

int SMCSocketServer::bind(const EndPoint& ep) {
    return bind_endpoint(ep, kAfSmc, smc_protocol(!ep.is_ipv4()), syscall_);
}

int SMCSocketServer::bind(const char*, size_t) {
    errno = ENOSYS;
    return -1;
}

ISocketClient* new_smc_socket_client() {
    return new SMCSocketClient();
}

ISocketServer* new_smc_socket_server() {
    return new SMCSocketServer();
}

}  // namespace keltan::net
