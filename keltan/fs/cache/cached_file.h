#pragma once
// A file of the cached file system: reads and writes go to the cache store of
// its path, which it holds one reference of from open to deletion. Reads and
// writes of the stream interface keep separate positions; lseek is refused.

#include <cstdint>

#include "keltan/fs/cache/cached_fs.h"

namespace keltan::fs {

class CachedFile : public ICachedFile, public IFileXAttr {
public:
    CachedFile(ICacheStore* store, uint64_t page_size, CachedFs* fs);
    ~CachedFile() override;

    int close() override;
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    IFileSystem* filesystem() override;
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override;
    off_t lseek(off_t offset, int whence) override;
    int fsync() override;
    int fdatasync() override;
    int fchmod(mode_t mode) override;
    int fchown(uid_t owner, gid_t group) override;
    int fstat(struct stat* buf) override;
    int ftruncate(off_t length) override;
    int fadvise(off_t offset, off_t len, int advice) override;
    int fallocate(int mode, off_t offset, off_t len) override;
    int vioctl(int request, va_list args) override;

    IFile* get_source() override;
    int set_source(IFile* src) override;
    ICacheStore* get_store() override { return store_; }
    int query(off_t offset, size_t count) override;

    ssize_t fgetxattr(const char* name, void* value, size_t size) override;
    ssize_t flistxattr(char* list, size_t size) override;
    int fsetxattr(const char* name, const void* value, size_t size, int flags) override;
    int fremovexattr(const char* name) override;

private:
    // The source file's attribute face, found on first use; null without one.
    IFileXAttr* xattr_face();

    ICacheStore* store_;
    uint64_t pageSize_;
    CachedFs* fs_;
    int64_t readPos_ = 0;
    int64_t writePos_ = 0;
    IFileXAttr* srcXattrFile_ = nullptr;
};

CachedFile* new_cached_file(ICacheStore* store, uint64_t page_size, CachedFs* fs);

}  // namespace keltan::fs
