// The operations that every socket stream shares.

#include <unistd.h>

#include "keltan/common/alog.h"
#include "keltan/net/basic_socket.h"
#include "keltan/net/socket.h"

namespace keltan::net {

bool ISocketStream::skip_read(size_t count) {
    char scratch[1024];
    while (count > 0) {
        // Skipping 2500 bytes takes reads of at most 1024, 1024 and 452, so nothing beyond the
        // requested count is consumed.
        const size_t n = count < sizeof(scratch) ? count : sizeof(scratch);
        const ssize_t r = read(scratch, n);
        if (r <= 0) return false;
        count -= r;
    }
    return true;
}

// The caller must keep `least` within `count`, or a full buffer leaves only zero-byte requests. An
// error returns -1 even when earlier rounds stored data.
ssize_t ISocketStream::recv_at_least(void* buf, size_t count, size_t least, int flags) {
    size_t done = 0;
    while (done < least) {
        const ssize_t r = recv(static_cast<char*>(buf) + done, count - done, flags);
        if (r < 0) return -1;
        if (r == 0) break;
        done += r;
    }
    return done;
}

ssize_t ISocketStream::recv_at_least_mutable(iovec* iov, int iovcnt, size_t least, int flags) {
    size_t done = 0;
    while (done < least && iovcnt > 0) {
        const ssize_t r = recv(iov, iovcnt, flags);
        if (r < 0) return -1;
        if (r == 0) break;
        done += r;
        // Moves past the bytes just filled, so the next recv continues behind them instead of
        // overwriting them.
        iov_advance(iov, iovcnt, r);
    }
    return done;
}

// Copies through a 64 KiB buffer on the calling thread's stack, which must have room for it. pread
// leaves the file position of in_fd alone, and a file ending before `count` bytes counts as a
// failure.
ssize_t sendfile_n(ISocketStream* stream, int in_fd, off_t offset, size_t count, Timeout) {
    char buf[65536];
    size_t done = 0;
    while (done < count) {
        const size_t want = count - done < sizeof(buf) ? count - done : sizeof(buf);
        const ssize_t got = ::pread(in_fd, buf, want, offset);
        if (got <= 0) LOG_ERRNO_RETURN(0, -1, "failed to read fd ", in_fd);
        if (stream->write(buf, got) < got) LOG_ERRNO_RETURN(0, -1, "failed to write to stream ", stream);
        offset += got;
        done += got;
    }
    return done;
}

}  // namespace keltan::net
