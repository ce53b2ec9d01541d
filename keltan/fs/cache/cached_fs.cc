/*
 * Opening a path takes a store from the cache pool, tells it the source, page size and buffer
 * allocator to refill with, and wraps it in a cached file that holds the reference. Name-space and
 * attribute calls go to the source when there is one; without it most of them return -1 and set no
 * errno. Calls that have no meaning here are refused with ENOSYS. unlink and rename go to the pool
 * first and then to the source. The factories at the end build the pool before the file system
 * that owns it.
 */
#include "keltan/fs/cache/cached_fs.h"

#include <fcntl.h>

#include "keltan/common/alog.h"
#include "keltan/fs/cache/cache_store.h"
#include "keltan/fs/cache/cached_file.h"
#include "keltan/fs/cache/file_cache_pool.h"

namespace keltan::fs {

namespace {

// O_RDONLY is 0 and has no bit of its own, so clearing these two is enough to clear the access
// mode.
constexpr int kAccessModes = O_WRONLY | O_RDWR;

int unsupported() {
    errno = ENOSYS;
    return -1;
}

}  // namespace

// ioAlloc_ reads ownAlloc_, so ownAlloc_ must stay declared before it in the class. A null source,
// or one without extended attributes, leaves srcXattrFs_ null, and the attribute calls then return
// -1.
CachedFs::CachedFs(IFileSystem* src, ICachePool* pool, uint64_t page_size, IOAlloc* alloc)
    : srcFs_(src),
      fileCachePool_(pool),
      pageSize_(page_size),
      ownAlloc_(alloc ? nullptr : new IOAlloc),
      ioAlloc_(alloc ? alloc : ownAlloc_.get()),
      srcXattrFs_(dynamic_cast<IFileSystemXAttr*>(src)) {}

// The pool goes in the body, before the members, so that the allocator its stores point to is
// still alive while they are torn down.
CachedFs::~CachedFs() {
    delete fileCachePool_;
}

IFile* CachedFs::open(const char* path, int flags) {
    return open(path, flags, 0);
}

IFile* CachedFs::open(const char* path, int flags, mode_t) {
    // The cache file is always read-write and made when missing; only its
    // owner may read it.
    int store_flags = (flags & ~(kAccessModes | O_CREAT)) | O_RDWR | O_CREAT;
    // The caller's mode is not used. Flags other than the access mode and O_CREAT pass through:
    // O_WRONLY | O_TRUNC becomes O_RDWR | O_CREAT | O_TRUNC.
    ICacheStore* store = fileCachePool_->open(path, store_flags, 0600);
    if (!store) LOG_ERRNO_RETURN(0, nullptr, "fileCachePool_ open file failed, name : ", path);
    // Written at every open, so a source changed with set_source reaches a store the next time its
    // path is opened.
    store->src_fs_ = srcFs_;
    store->page_size_ = pageSize_;
    store->allocator_ = ioAlloc_;
    // With both flags the source file is opened right away, keeping O_CREAT, so that a failure
    // there fails this open. Without them it is not opened here.
    if ((flags & O_CREAT) && (flags & CACHE_OPEN_CACHE_AUTHORITATIVE)) {
        if (store->open_src_file(&store->src_rw_file_, (flags & ~kAccessModes) | O_RDWR) < 0) {
            // No cached file will hold the reference, so it is given back here; errno is saved
            // because the release may change it.
            int err = errno;
            store->release(false);
            errno = err;
            LOG_ERRNO_RETURN(0, nullptr, "Get source file failed");
        }
    }
    // The reference passes to the cached file, which gives it back when deleted.
    return new_cached_file(store, pageSize_, this);
}

IFile* CachedFs::creat(const char*, mode_t) {
    errno = ENOSYS;
    return nullptr;
}

int CachedFs::mkdir(const char* path, mode_t mode) {
    return srcFs_ ? srcFs_->mkdir(path, mode) : -1;
}
int CachedFs::rmdir(const char* path) {
    return srcFs_ ? srcFs_->rmdir(path) : -1;
}
ssize_t CachedFs::readlink(const char* path, char* buf, size_t bufsiz) {
    return srcFs_ ? srcFs_->readlink(path, buf, bufsiz) : -1;
}
int CachedFs::symlink(const char*, const char*) {
    return unsupported();
}
int CachedFs::link(const char*, const char*) {
    return unsupported();
}

// Without a source the pool's result is the answer; with one, the source's.
int CachedFs::rename(const char* oldname, const char* newname) {
    int ret = fileCachePool_->rename(oldname, newname);
    return srcFs_ ? srcFs_->rename(oldname, newname) : ret;
}

int CachedFs::unlink(const char* path) {
    // No O_CREAT here, so that unlinking a path that was not cached does not make a cache file for
    // it.
    ICacheStore* store = fileCachePool_->open(path, 0, 0);
    if (store) {
        // Every cached byte goes, whatever size the store was made with: a
        // store still held elsewhere must not take the emptied file for full.
        store->evict(0, ~size_t(0), 3);
        // Out of the pool's cache at once; whoever has it open keeps it.
        store->release(true);
    }
    // The store's reference is back by now, so this open no longer counts as a user of the file.
    int ret = fileCachePool_->evict(path);
    return srcFs_ ? srcFs_->unlink(path) : ret;
}

int CachedFs::chmod(const char*, mode_t) {
    return unsupported();
}
int CachedFs::chown(const char*, uid_t, gid_t) {
    return unsupported();
}
int CachedFs::lchown(const char*, uid_t, gid_t) {
    return unsupported();
}
int CachedFs::statfs(const char* path, struct statfs* buf) {
    return srcFs_ ? srcFs_->statfs(path, buf) : -1;
}
int CachedFs::statvfs(const char* path, struct statvfs* buf) {
    return srcFs_ ? srcFs_->statvfs(path, buf) : -1;
}
int CachedFs::stat(const char* path, struct stat* buf) {
    return srcFs_ ? srcFs_->stat(path, buf) : -1;
}
int CachedFs::lstat(const char* path, struct stat* buf) {
    return srcFs_ ? srcFs_->lstat(path, buf) : -1;
}

// Without a source: whether the path is in the cache.
int CachedFs::access(const char* path, int mode) {
    // The mode is checked by the source only.
    if (srcFs_) return srcFs_->access(path, mode);
    // Flags of 0 keep the probe from creating what it looks for; the reference is returned at once
    // and the cached bytes stay.
    ICacheStore* store = fileCachePool_->open(path, 0, 0);
    if (!store) return -1;
    store->release(false);
    return 0;
}

int CachedFs::truncate(const char*, off_t) {
    return unsupported();
}
int CachedFs::utime(const char*, const struct utimbuf*) {
    return unsupported();
}
int CachedFs::utimes(const char*, const struct timeval[2]) {
    return unsupported();
}
int CachedFs::lutimes(const char*, const struct timeval[2]) {
    return unsupported();
}
int CachedFs::mknod(const char*, mode_t, dev_t) {
    return unsupported();
}
int CachedFs::syncfs() {
    return unsupported();
}
DIR* CachedFs::opendir(const char* path) {
    return srcFs_ ? srcFs_->opendir(path) : nullptr;
}

int CachedFs::set_source(IFileSystem* src) {
    srcFs_ = src;
    return 0;
}
// From here on the new pool is the one the destructor deletes.
int CachedFs::set_pool(ICachePool* pool) {
    fileCachePool_ = pool;
    return 0;
}

ssize_t CachedFs::getxattr(const char* path, const char* name, void* value, size_t size) {
    return srcXattrFs_ ? srcXattrFs_->getxattr(path, name, value, size) : -1;
}
ssize_t CachedFs::lgetxattr(const char* path, const char* name, void* value, size_t size) {
    return srcXattrFs_ ? srcXattrFs_->lgetxattr(path, name, value, size) : -1;
}
ssize_t CachedFs::listxattr(const char* path, char* list, size_t size) {
    return srcXattrFs_ ? srcXattrFs_->listxattr(path, list, size) : -1;
}
ssize_t CachedFs::llistxattr(const char* path, char* list, size_t size) {
    return srcXattrFs_ ? srcXattrFs_->llistxattr(path, list, size) : -1;
}
int CachedFs::setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    return srcXattrFs_ ? srcXattrFs_->setxattr(path, name, value, size, flags) : -1;
}
int CachedFs::lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    return srcXattrFs_ ? srcXattrFs_->lsetxattr(path, name, value, size, flags) : -1;
}
int CachedFs::removexattr(const char* path, const char* name) {
    return srcXattrFs_ ? srcXattrFs_->removexattr(path, name) : -1;
}
int CachedFs::lremovexattr(const char* path, const char* name) {
    return srcXattrFs_ ? srcXattrFs_->lremovexattr(path, name) : -1;
}

ICachedFileSystem* new_cached_fs(IFileSystem* src, ICachePool* pool, uint64_t page_size, IOAlloc* alloc,
                                 ICachePool::TransFunc trans) {
    // Set before the file system exists, so that no path is opened through it under an
    // untransformed key.
    pool->set_trans_func(trans);
    return new CachedFs(src, pool, page_size, alloc);
}

}  // namespace keltan::fs

using namespace keltan::fs;

ICachedFileSystem* new_full_file_cached_fs(IFileSystem* src_fs, IFileSystem* media_fs, uint64_t refill_unit,
                                           uint64_t capacity_in_gb, uint64_t period_in_us, uint64_t disk_avail_in_bytes,
                                           IOAlloc* allocator, int, void* trans_obj, ICachePool::TransFunc::Func trans_fn,
                                           uint64_t expiration_in_us) {
    // 0 passes both tests. 2048 fails the first; 12288 passes the first but fails the second, as
    // 12288 & 12287 is 8192. Nothing has been allocated yet, so the media file system still
    // belongs to the caller.
    if ((refill_unit & 4095) || (refill_unit & (refill_unit - 1))) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "refill Unit need to be aligned to 4KB and power of 2");
    }
    auto* pool = new FileCachePool(media_fs, capacity_in_gb, period_in_us, disk_avail_in_bytes, refill_unit,
                                   expiration_in_us);
    // Scans the media directory and starts the eviction timer before the first open can come in.
    pool->Init();
    return new_cached_fs(src_fs, pool, 4096, allocator, ICachePool::TransFunc(trans_obj, trans_fn));
}
