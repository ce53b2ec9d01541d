/*
 * Supplies the stream calls and the default scalar and vector transfers for files that work by
 * offset. A stream call runs the positioned form at position_ and passes the result to advance,
 * which moves the position by the bytes really transferred. The defaults lead into each other:
 * pread wraps its buffer as one entry for preadv, which goes through piov_copy back to pread, and
 * the write side does the same. An override of one form in each direction is what ends that loop.
 */
#include "keltan/fs/virtual_file.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/common/iovector.h"

namespace keltan::fs {

namespace {

constexpr size_t kBounceAlignment = 4096;

// Spreads `count` bytes over the entries in order and leaves the rest untouched: 120 bytes over
// entries of 100 and 50 fill the first and put 20 in the second.
void scatter(const char* from, size_t count, const struct iovec* iov, int iovcnt) {
    for (int i = 0; i < iovcnt && count > 0; ++i) {
        size_t n = iov[i].iov_len < count ? iov[i].iov_len : count;
        memcpy(iov[i].iov_base, from, n);
        from += n;
        count -= n;
    }
}

// Copies the entries in full, so `to` must have room for their total length.
void gather(char* to, const struct iovec* iov, int iovcnt) {
    for (int i = 0; i < iovcnt; ++i) {
        memcpy(to, iov[i].iov_base, iov[i].iov_len);
        to += iov[i].iov_len;
    }
}

}  // namespace

ssize_t VirtualFile::read(void* buf, size_t count) {
    return advance(pread(buf, count, position_));
}

ssize_t VirtualFile::readv(const struct iovec* iov, int iovcnt) {
    return advance(preadv(iov, iovcnt, position_));
}

ssize_t VirtualFile::write(const void* buf, size_t count) {
    return advance(pwrite(buf, count, position_));
}

ssize_t VirtualFile::writev(const struct iovec* iov, int iovcnt) {
    return advance(pwritev(iov, iovcnt, position_));
}

ssize_t VirtualFile::pread(void* buf, size_t count, off_t offset) {
    struct iovec iov = {buf, count};
    return preadv(&iov, 1, offset);
}

ssize_t VirtualFile::pwrite(const void* buf, size_t count, off_t offset) {
    struct iovec iov = {const_cast<void*>(buf), count};
    return pwritev(&iov, 1, offset);
}

ssize_t VirtualFile::preadv(const struct iovec* iov, int iovcnt, off_t offset) {
    return piov_copy(Direction::read, iov, iovcnt, offset);
}

ssize_t VirtualFile::pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    return piov_copy(Direction::write, iov, iovcnt, offset);
}

ssize_t VirtualFile::piov_copy(Direction dir, const struct iovec* iov, int iovcnt, off_t offset) {
    if (iovcnt <= 0) return 0;
    // A single entry needs no bounce buffer; the caller's memory is passed on with whatever
    // alignment it has.
    if (iovcnt == 1) {
        return dir == Direction::read ? pread(iov[0].iov_base, iov[0].iov_len, offset)
                                      : pwrite(iov[0].iov_base, iov[0].iov_len, offset);
    }
    size_t total = iov_total(iov, iovcnt);
    void* buf = nullptr;
    // Asks for at least one byte, because a zero-size request may yield a null pointer. The error
    // comes back as the return value, so errno has to be set by hand.
    int err = posix_memalign(&buf, kBounceAlignment, total ? total : 1);
    if (err) {
        errno = err;
        return -1;
    }
    ssize_t ret;
    if (dir == Direction::read) {
        ret = pread(buf, total, offset);
        if (ret > 0) scatter(static_cast<char*>(buf), ret, iov, iovcnt);
    } else {
        gather(static_cast<char*>(buf), iov, iovcnt);
        ret = pwrite(buf, total, offset);
    }
    // Keeps the errno of the transfer from being changed by free.
    int saved = errno;
    free(buf);
    errno = saved;
    return ret;
}

ssize_t VirtualFile::piov_nocopy(Direction dir, const struct iovec* iov, int iovcnt, off_t offset) {
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        ssize_t ret = dir == Direction::read ? pread(iov[i].iov_base, iov[i].iov_len, offset + total)
                                             : pwrite(iov[i].iov_base, iov[i].iov_len, offset + total);
        // The cast keeps the comparison signed; against an unsigned length, a result of -1 would
        // look huge and pass. Reaching the end of the file inside an entry also counts as short,
        // and bytes moved by earlier entries are not reported.
        if (ret < static_cast<ssize_t>(iov[i].iov_len)) {
            if (dir == Direction::read) LOG_ERROR_RETURN(0, -1, "failed to read");
            LOG_ERROR_RETURN(0, -1, "failed to write");
        }
        total += ret;
    }
    return total;
}

off_t VirtualFile::lseek(off_t offset, int whence) {
    switch (whence) {
        case SEEK_SET:
            position_ = offset;
            break;
        case SEEK_CUR:
            position_ += offset;
            break;
        case SEEK_END: {
            struct stat st;
            // A failed fstat leaves the position where it was. Otherwise a size of 100 with offset
            // -10 gives position 90.
            if (fstat(&st) < 0) return -1;
            position_ = st.st_size + offset;
            break;
        }
        default:
            return -1;
    }
    return position_;
}

}  // namespace keltan::fs
