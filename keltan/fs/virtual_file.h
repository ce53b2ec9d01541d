#pragma once
// Base of files that implement only positioned I/O: it adds a current position
// for the stream calls and lets the scalar and vector forms stand in for each
// other. A subclass provides pread or preadv, and pwrite or pwritev, itself:
// each default is written in terms of the other.

#include <cstdint>

#include "keltan/fs/file.h"

namespace keltan::fs {

class VirtualFile : public IFile {
public:
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;
    // SEEK_SET, SEEK_CUR and SEEK_END on the position; -1 (errno untouched) for
    // any other whence.
    off_t lseek(off_t offset, int whence) override;

protected:
    enum class Direction { read, write };
    // One aligned bounce buffer for a whole vector, so that the file sees a
    // single pread or pwrite.
    ssize_t piov_copy(Direction dir, const struct iovec* iov, int iovcnt, off_t offset);
    // One pread or pwrite per entry at consecutive offsets, without a copy;
    // the total, or -1 (logged) as soon as one entry is transferred short.
    ssize_t piov_nocopy(Direction dir, const struct iovec* iov, int iovcnt, off_t offset);

    ssize_t advance(ssize_t ret) {
        if (ret > 0) position_ += ret;
        return ret;
    }

    int64_t position_ = 0;
};

}  // namespace keltan::fs
