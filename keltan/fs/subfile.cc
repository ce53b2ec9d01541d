/*
 * Presents a byte range of another file as a file of its own, with positions counted from the
 * start of the range. Each positional read or write is first cut to the range by in_window, then
 * sent to the underlying file at offset_ plus the position. The vector calls share windowed, which
 * trims the entry list, on a private copy when the caller's list must stay unchanged.
 */
#include "keltan/fs/subfile.h"

#include <optional>

#include "keltan/common/iovector.h"
#include "keltan/fs/iov_copy.h"

namespace keltan::fs {

// With length_ 100, a count of 30 at pos 90 gives 10; at pos 100 it gives 0, for writes as for
// reads, so the range never grows.
ssize_t SubFile::in_window(off_t pos, size_t count) const {
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    // The sign test must come first: a negative pos would become a huge unsigned value here and
    // pass for end of file.
    if (static_cast<uint64_t>(pos) >= length_) return 0;
    uint64_t left = length_ - pos;
    return count < left ? count : left;
}

template <typename Call>
ssize_t SubFile::windowed(const struct iovec* iov, int iovcnt, off_t pos, bool mutable_iov, Call call) {
    ssize_t n = in_window(pos, iov_total(iov, iovcnt));
    // Errors and empty transfers end here without reaching the file.
    if (n <= 0) return n;
    // Declared outside the branch so that the copied entries live until call returns.
    std::optional<IovCopy> copy;
    // The cast list is used only on the mutable path, whose callers pass non-const entries.
    iovec* entries = const_cast<iovec*>(iov);
    if (!mutable_iov) entries = copy.emplace(iov, iovcnt).iov();
    iovector_view view(entries, iovcnt);
    view.shrink_to(n);
    return call(view.iov, view.iovcnt, offset_ + pos);
}

ssize_t SubFile::pread(void* buf, size_t count, off_t pos) {
    ssize_t n = in_window(pos, count);
    return n <= 0 ? n : file_->pread(buf, n, offset_ + pos);
}

ssize_t SubFile::pwrite(const void* buf, size_t count, off_t pos) {
    ssize_t n = in_window(pos, count);
    return n <= 0 ? n : file_->pwrite(buf, n, offset_ + pos);
}

ssize_t SubFile::preadv(const struct iovec* iov, int iovcnt, off_t pos) {
    return windowed(iov, iovcnt, pos, false, [&](iovec* v, int n, off_t at) { return file_->preadv(v, n, at); });
}

ssize_t SubFile::pwritev(const struct iovec* iov, int iovcnt, off_t pos) {
    return windowed(iov, iovcnt, pos, false, [&](iovec* v, int n, off_t at) { return file_->pwritev(v, n, at); });
}

// No copy is made, so the caller's entries may come back shortened.
ssize_t SubFile::preadv_mutable(struct iovec* iov, int iovcnt, off_t pos) {
    return windowed(iov, iovcnt, pos, true,
                    [&](iovec* v, int n, off_t at) { return file_->preadv_mutable(v, n, at); });
}

ssize_t SubFile::pwritev_mutable(struct iovec* iov, int iovcnt, off_t pos) {
    return windowed(iov, iovcnt, pos, true,
                    [&](iovec* v, int n, off_t at) { return file_->pwritev_mutable(v, n, at); });
}

ssize_t SubFile::preadv2(const struct iovec* iov, int iovcnt, off_t pos, int flags) {
    return windowed(iov, iovcnt, pos, false,
                    [&](iovec* v, int n, off_t at) { return file_->preadv2(v, n, at, flags); });
}

ssize_t SubFile::pwritev2(const struct iovec* iov, int iovcnt, off_t pos, int flags) {
    return windowed(iov, iovcnt, pos, false,
                    [&](iovec* v, int n, off_t at) { return file_->pwritev2(v, n, at, flags); });
}

ssize_t SubFile::preadv2_mutable(struct iovec* iov, int iovcnt, off_t pos, int flags) {
    return windowed(iov, iovcnt, pos, true,
                    [&](iovec* v, int n, off_t at) { return file_->preadv2_mutable(v, n, at, flags); });
}

ssize_t SubFile::pwritev2_mutable(struct iovec* iov, int iovcnt, off_t pos, int flags) {
    return windowed(iov, iovcnt, pos, true,
                    [&](iovec* v, int n, off_t at) { return file_->pwritev2_mutable(v, n, at, flags); });
}

IFile* new_subfile(IFile* file, off_t offset, size_t length, bool ownership) {
    return new SubFile(file, offset, length, ownership);
}

}  // namespace keltan::fs
