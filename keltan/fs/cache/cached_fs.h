#pragma once
// The file-system face of a cache pool: opening a path gives a file that reads
// and writes through the pool's cache store of that path, filling it from an
// optional source file system; name-space operations go to the source.

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "keltan/common/iovector.h"
#include "keltan/fs/cache/cache_pool.h"
#include "keltan/fs/filesystem.h"

namespace keltan::fs {

class ICacheStore;

class ICachedFileSystem : public IFileSystem {
public:
    virtual IFileSystem* get_source() = 0;
    virtual int set_source(IFileSystem* src) = 0;
    virtual ICachePool* get_pool() = 0;
    virtual int set_pool(ICachePool* pool) = 0;
};

class ICachedFile : public IFile {
public:
    virtual IFile* get_source() = 0;
    virtual int set_source(IFile* src) = 0;
    virtual ICacheStore* get_store() = 0;
    // Bytes to refill for count bytes at offset (0: all present), -1 on failure.
    virtual int query(off_t offset, size_t count) = 0;
};

class CachedFs : public ICachedFileSystem, public IFileSystemXAttr {
public:
    // Owns `pool`, and `alloc` when it made it itself (alloc null); the
    // source stays with the caller.
    CachedFs(IFileSystem* src, ICachePool* pool, uint64_t page_size, IOAlloc* alloc);
    ~CachedFs() override;

    IFile* open(const char* path, int flags) override;
    IFile* open(const char* path, int flags, mode_t mode) override;
    IFile* creat(const char* path, mode_t mode) override;
    int mkdir(const char* path, mode_t mode) override;
    int rmdir(const char* path) override;
    int symlink(const char* oldname, const char* newname) override;
    ssize_t readlink(const char* path, char* buf, size_t bufsiz) override;
    int link(const char* oldname, const char* newname) override;
    int rename(const char* oldname, const char* newname) override;
    int unlink(const char* path) override;
    int chmod(const char* path, mode_t mode) override;
    int chown(const char* path, uid_t owner, gid_t group) override;
    int lchown(const char* path, uid_t owner, gid_t group) override;
    int statfs(const char* path, struct statfs* buf) override;
    int statvfs(const char* path, struct statvfs* buf) override;
    int stat(const char* path, struct stat* buf) override;
    int lstat(const char* path, struct stat* buf) override;
    int access(const char* path, int mode) override;
    int truncate(const char* path, off_t length) override;
    int utime(const char* path, const struct utimbuf* times) override;
    int utimes(const char* path, const struct timeval times[2]) override;
    int lutimes(const char* path, const struct timeval times[2]) override;
    int mknod(const char* path, mode_t mode, dev_t dev) override;
    int syncfs() override;
    DIR* opendir(const char* path) override;

    IFileSystem* get_source() override { return srcFs_; }
    int set_source(IFileSystem* src) override;
    ICachePool* get_pool() override { return fileCachePool_; }
    int set_pool(ICachePool* pool) override;

    ssize_t getxattr(const char* path, const char* name, void* value, size_t size) override;
    ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) override;
    ssize_t listxattr(const char* path, char* list, size_t size) override;
    ssize_t llistxattr(const char* path, char* list, size_t size) override;
    int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) override;
    int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) override;
    int removexattr(const char* path, const char* name) override;
    int lremovexattr(const char* path, const char* name) override;

private:
    IFileSystem* srcFs_;
    ICachePool* fileCachePool_;
    uint64_t pageSize_;
    std::unique_ptr<IOAlloc> ownAlloc_;
    IOAlloc* ioAlloc_;
    IFileSystemXAttr* srcXattrFs_;
};

// A cached file system over `pool` (owned) and an optional source; a null
// `alloc` gives refill buffers from the heap. The transform rewrites paths
// into store keys (see ICachePool::set_trans_func).
ICachedFileSystem* new_cached_fs(IFileSystem* src, ICachePool* pool, uint64_t page_size, IOAlloc* alloc,
                                 ICachePool::TransFunc trans = {});

}  // namespace keltan::fs

extern "C" {
// The full-file cache over `media_fs` (owned once this succeeds): a file cache
// pool of `capacity_in_gb` GiB that keeps `disk_avail_in_bytes` free on the
// media, evicts every `period_in_us` and has registered the files already in
// the media directory, in a cached file system with 4096-byte pages. The
// refill unit must be 0 or a power of two of at least 4096: null with EINVAL
// otherwise. `reserved` is not used.
keltan::fs::ICachedFileSystem* new_full_file_cached_fs(keltan::fs::IFileSystem* src_fs,
                                                       keltan::fs::IFileSystem* media_fs, uint64_t refill_unit,
                                                       uint64_t capacity_in_gb, uint64_t period_in_us,
                                                       uint64_t disk_avail_in_bytes, IOAlloc* allocator, int reserved,
                                                       void* trans_obj, keltan::fs::ICachePool::TransFunc::Func trans_fn,
                                                       uint64_t expiration_in_us);
}
