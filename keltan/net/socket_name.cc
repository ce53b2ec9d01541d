// Socket names: endpoints and UNIX-domain paths.

#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/net/basic_socket.h"

namespace keltan::net {

namespace {

// sun_path keeps one byte for the terminating zero.
constexpr size_t kMaxUdsPath = sizeof(sockaddr_un::sun_path) - 1;

}  // namespace

int do_get_name(int fd, SockNameGetter getter, EndPoint& out) {
    sockaddr_storage addr;
    socklen_t len = sizeof(::sockaddr_storage);
    if (getter(fd, addr.get_sockaddr(), &len) < 0 || len > sizeof(::sockaddr_storage)) return -1;
    out = addr.to_endpoint();
    return 0;
}

int do_get_name(int fd, SockNameGetter getter, char* path, size_t count) {
    sockaddr_un addr{};
    socklen_t len = sizeof(addr);
    if (getter(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return -1;
    // An unnamed socket has no more than its family.
    if (len <= sizeof(sa_family_t) || len > sizeof(addr)) return -1;
    strncpy(path, addr.sun_path, count);
    return 0;
}

int fill_uds_path(sockaddr_un& addr, const char* path, size_t count) {
    if (count == 0) count = strlen(path);
    if (count > kMaxUdsPath) {
        LOG_ERROR("pathname is too long (", count, ">", kMaxUdsPath, ")");
        errno = ENAMETOOLONG;
        return -1;
    }
    memset(&addr, 0, sizeof(addr));
    memcpy(addr.sun_path, path, count);
    addr.sun_family = AF_UNIX;
    return 0;
}

}  // namespace keltan::net
