/*
 * Packs option values one after another into a fixed store, while the inherited vector keeps their
 * order and points at them.
 */
#include "keltan/net/sockopt.h"

#include <cstring>

#include "keltan/common/alog.h"

namespace keltan::net {

int SockOptBuffer::put_opt(int level, int opt_name, const void* opt_val, socklen_t opt_len) {
    // The store is not filled to its last byte: 1023 four-byte options fit (4092 bytes), and the
    // next would reach 4096 and is refused.
    if (used_ + opt_len >= kStoreSize) return -1;
    void* slot = store_ + used_;
    memcpy(slot, opt_val, opt_len);
    used_ += opt_len;
    push_back(SocketOpt{level, opt_name, slot, opt_len});
    return 0;
}

int SockOptBuffer::get_opt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const {
    for (const SocketOpt& opt : *this) {
        // A value too long for the caller's buffer is passed over, not truncated.
        if (opt.level != level || opt.opt_name != opt_name || opt.opt_len > *opt_len) continue;
        memcpy(opt_val, opt.opt_val, opt.opt_len);
        *opt_len = opt.opt_len;
        return 0;
    }
    return -1;
}

int SockOptBuffer::setsockopt(int fd) {
    for (const SocketOpt& opt : *this) {
        if (::setsockopt(fd, opt.level, opt.opt_name, opt.opt_val, opt.opt_len) == 0) continue;
        LOG_ERRNO_RETURN(EINVAL, -1, "Failed to setsockopt ", NamedValue("opt.level", opt.level),
                         NamedValue("opt.opt_name", opt.opt_name), NamedValue("opt.opt_val", opt.opt_val));
    }
    return 0;
}

}  // namespace keltan::net
