/*
 * Makes close-on-exec stream sockets of a given family through a replaceable socket call.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "keltan/common/alog.h"
#include "keltan/net/basic_socket.h"
#include "keltan/net/kernel_socket.h"

namespace keltan::net {

int make_socket(int family, int protocol, bool nonblocking, bool nodelay, SocketSyscall syscall) {
    const int fd = syscall(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) LOG_ERRNO_RETURN(0, -1, "failed to create socket fd");
    if (nonblocking) set_fd_nonblocking(fd);
    if (nodelay) {
        int on = 1;
        // A refusal is only logged: the socket still works without the option, though small writes
        // may be held back.
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
            LOG_WARN("failed to set TCP_NODELAY ", ERRNO());
        }
    }
    return fd;
}

}  // namespace keltan::net
