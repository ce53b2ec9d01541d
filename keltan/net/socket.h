#pragma once
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "keltan/common/stream.h"

namespace keltan::net {

struct EndPoint;

class ISocketBase {
public:
    virtual void* get_underlay_object(uint64_t key) = 0;
    virtual int setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) = 0;
    virtual int getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) = 0;

protected:
    ~ISocketBase() = default;
};

class ISocketName {
public:
    virtual int getsockname(EndPoint& addr) = 0;
    virtual int getpeername(EndPoint& addr) = 0;
    virtual int getsockname(char* path, size_t count) = 0;
    virtual int getpeername(char* path, size_t count) = 0;

protected:
    ~ISocketName() = default;
};

// A connected byte stream: a kernel socket, or TLS or a pool's lease over one.
class ISocketStream : public IStream, public ISocketBase, public ISocketName {
public:
    virtual ssize_t recv(void* buf, size_t count, int flags = 0) = 0;
    virtual ssize_t recv(const iovec* iov, int iovcnt, int flags = 0) = 0;
    virtual ssize_t send(const void* buf, size_t count, int flags = 0) = 0;
    virtual ssize_t send(const iovec* iov, int iovcnt, int flags = 0) = 0;
    virtual ssize_t sendfile(int in_fd, off_t offset, size_t count) = 0;

    // Reads and discards `count` bytes; true only when all of them came.
    bool skip_read(size_t count);
};

}  // namespace keltan::net
