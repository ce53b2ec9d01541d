#pragma once
// A window (offset and length) of another file, shown as a file of its own.

#include "keltan/fs/forward.h"

namespace keltan::fs {

// Every positioned read and write takes its position relative to the window
// and is cut at the window's end; a position at or past the end transfers 0
// bytes and a negative one fails with EINVAL. The stream calls, lseek, fstat,
// ftruncate and the rest reach the wrapped file unchanged.
class SubFile : public ForwardFileBase_Ownership<IFile> {
public:
    SubFile(IFile* file, off_t offset, size_t length, bool ownership)
        : ForwardFileBase_Ownership<IFile>(file, ownership), offset_(offset), length_(length) {}

    ssize_t pread(void* buf, size_t count, off_t pos) override;
    ssize_t pwrite(const void* buf, size_t count, off_t pos) override;
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t pos) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t pos) override;
    ssize_t preadv_mutable(struct iovec* iov, int iovcnt, off_t pos) override;
    ssize_t pwritev_mutable(struct iovec* iov, int iovcnt, off_t pos) override;
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t pos, int flags) override;
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t pos, int flags) override;
    ssize_t preadv2_mutable(struct iovec* iov, int iovcnt, off_t pos, int flags) override;
    ssize_t pwritev2_mutable(struct iovec* iov, int iovcnt, off_t pos, int flags) override;

private:
    // The part of `count` bytes at `pos` that lies in the window: 0 past its
    // end, -1 with EINVAL for a negative position.
    ssize_t in_window(off_t pos, size_t count) const;
    // Cuts the caller's entries (a copy of them, unless `mutable_iov`) to the
    // window and hands them to `call` with the position in the wrapped file.
    template <typename Call>
    ssize_t windowed(const struct iovec* iov, int iovcnt, off_t pos, bool mutable_iov, Call call);

    int64_t offset_;
    uint64_t length_;
};

// Always succeeds; with `ownership` the sub file closes and deletes `file`.
IFile* new_subfile(IFile* file, off_t offset, size_t length, bool ownership);

}  // namespace keltan::fs
