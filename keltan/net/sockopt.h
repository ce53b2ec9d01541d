#pragma once
// Socket options recorded before a socket exists and applied to every socket
// made afterwards, in the order they were recorded.

#include <sys/socket.h>

#include <cstddef>
#include <vector>

namespace keltan::net {

struct SocketOpt {
    int level;
    int opt_name;
    void* opt_val;  // into the record's store
    socklen_t opt_len;
};

class SockOptBuffer : public std::vector<SocketOpt> {
public:
    static constexpr size_t kStoreSize = 4096;

    SockOptBuffer() = default;
    // Entries point into this object's own store.
    SockOptBuffer(const SockOptBuffer&) = delete;
    SockOptBuffer& operator=(const SockOptBuffer&) = delete;
    virtual ~SockOptBuffer() = default;

    // Copies the value in; -1 (errno untouched) when the store would fill up.
    int put_opt(int level, int opt_name, const void* opt_val, socklen_t opt_len);
    // The first recorded value of the option that fits `*opt_len`; 0 or -1.
    int get_opt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const;
    // Applies every option to `fd`; at the first failure logs it and
    // answers -1 with EINVAL.
    virtual int setsockopt(int fd);

private:
    char store_[kStoreSize];
    size_t used_ = 0;
};

}  // namespace keltan::net
