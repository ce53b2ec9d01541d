#pragma once
// The byte-stream interface that sockets, TLS, files and HTTP bodies share.

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "keltan/common/object.h"

// Directions for IStream::shutdown; the values of the socket calls.
enum class ShutdownHow : int {
    Read = 0,
    Write = 1,
    ReadWrite = 2,
};

class IStream : public Object {
public:
    virtual int close() = 0;
    virtual int shutdown(ShutdownHow) { return 0; }
    virtual ssize_t read(void* buf, size_t count) = 0;
    virtual ssize_t readv(const iovec* iov, int iovcnt) = 0;
    // The callee may modify the array, which saves a copy in some streams.
    virtual ssize_t readv_mutable(iovec* iov, int iovcnt) { return readv(iov, iovcnt); }
    virtual ssize_t write(const void* buf, size_t count) = 0;
    virtual ssize_t writev(const iovec* iov, int iovcnt) = 0;
    virtual ssize_t writev_mutable(iovec* iov, int iovcnt) { return writev(iov, iovcnt); }
    // Microseconds; streams without a timeout report ENOSYS.
    virtual uint64_t timeout() const {
        errno = ENOSYS;
        return -1;
    }
    virtual void timeout(uint64_t) { errno = ENOSYS; }

    // The whole content of a stream in one malloc'ed buffer, freed by the
    // caller. A negative count is a failure; its magnitude is the bytes
    // read before it.
    struct ReadAll {
        void* ptr = nullptr;
        ssize_t size = 0;
    };
    // Reads to the end of the stream, growing the buffer from `initial_size`
    // up to `max_size`; content that fills `max_size` counts as too large.
    ReadAll readall(size_t max_size, size_t initial_size);
};
