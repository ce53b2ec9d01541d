#include "keltan/net/socket.h"

namespace keltan::net {

bool ISocketStream::skip_read(size_t count) {
    char scratch[1024];
    while (count > 0) {
        size_t n = count < sizeof(scratch) ? count : sizeof(scratch);
        ssize_t r = read(scratch, n);
        if (r <= 0) return false;
        count -= r;
    }
    return true;
}

}  // namespace keltan::net
