#pragma once
// The runtime's file interface and its extended-attribute companion. Every file
// object of the runtime implements IFile; results follow the system calls: 0 or a
// count on success, -1 with errno on failure.

#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdarg>

#include "keltan/common/stream.h"

namespace keltan::fs {

class IFileSystem;

// The kernel's FS_IOC_FIEMAP request, passed to the kernel unchanged; callers
// allocate room for fm_extent_count extents after it.
using fiemap = ::fiemap;

class IFile : public IStream {
public:
    virtual IFileSystem* filesystem() = 0;
    virtual ssize_t pread(void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) = 0;
    virtual ssize_t preadv_mutable(struct iovec* iov, int iovcnt, off_t offset) {
        return preadv(iov, iovcnt, offset);
    }
    virtual ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int /*flags*/) {
        return preadv(iov, iovcnt, offset);
    }
    virtual ssize_t preadv2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) {
        return preadv2(iov, iovcnt, offset, flags);
    }
    virtual ssize_t pwrite(const void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) = 0;
    virtual ssize_t pwritev_mutable(struct iovec* iov, int iovcnt, off_t offset) {
        return pwritev(iov, iovcnt, offset);
    }
    virtual ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int /*flags*/) {
        return pwritev(iov, iovcnt, offset);
    }
    virtual ssize_t pwritev2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) {
        return pwritev2(iov, iovcnt, offset, flags);
    }
    virtual off_t lseek(off_t offset, int whence) = 0;
    virtual int fsync() = 0;
    virtual int fdatasync() = 0;
    virtual int fchmod(mode_t mode) = 0;
    virtual int fchown(uid_t owner, gid_t group) = 0;
    virtual int fstat(struct stat* buf) = 0;
    virtual int ftruncate(off_t length) = 0;
    virtual int fadvise(off_t /*offset*/, off_t /*len*/, int /*advice*/) { return unsupported(); }
    virtual int sync_file_range(off_t /*offset*/, off_t /*nbytes*/, unsigned int /*flags*/) {
        return unsupported();
    }
    virtual int fallocate(int /*mode*/, off_t /*offset*/, off_t /*len*/) { return unsupported(); }
    virtual int fiemap(::keltan::fs::fiemap* /*map*/) { return unsupported(); }
    virtual ssize_t do_appendv(const struct iovec* /*iov*/, int /*iovcnt*/, off_t* /*offset*/,
                               off_t* /*position*/) {
        return unsupported();
    }
    virtual int vioctl(int /*request*/, va_list /*args*/) { return unsupported(); }
    virtual void* get_underlay_object(int /*i*/) {
        errno = ENOSYS;
        return nullptr;
    }

    // Frees the range's blocks; the file keeps its size and reads zeros there.
    int trim(off_t offset, off_t len) { return fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, len); }

    // Makes the range read as zeros with its blocks allocated, keeping the
    // file's size. Where the file system cannot zero a range in place (EINVAL,
    // or EOPNOTSUPP as tmpfs answers), the range is punched and allocated again.
    int zero_range(off_t offset, off_t len) {
        if (fallocate(FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, offset, len) == 0) return 0;
        if (errno != EINVAL && errno != EOPNOTSUPP) return -1;
        if (trim(offset, len) < 0) return -1;
        return fallocate(FALLOC_FL_KEEP_SIZE, offset, len);
    }

    int ioctl(int request, ...) {
        va_list args;
        va_start(args, request);
        int ret = vioctl(request, args);
        va_end(args);
        return ret;
    }

private:
    static int unsupported() {
        errno = ENOSYS;
        return -1;
    }
};

// Implemented beside IFile by files that support extended attributes; callers
// find it with a dynamic_cast and treat a failed cast as "no attributes".
class IFileXAttr {
public:
    virtual ~IFileXAttr() = default;
    virtual ssize_t fgetxattr(const char* name, void* value, size_t size) = 0;
    virtual ssize_t flistxattr(char* list, size_t size) = 0;
    virtual int fsetxattr(const char* name, const void* value, size_t size, int flags) = 0;
    virtual int fremovexattr(const char* name) = 0;
};

}  // namespace keltan::fs
