/*
 * Presents a cache store as an ordinary file: calls with and without an offset all end in the
 * store's preadv2 and pwritev2, which do the caching. The file adds separate read and write
 * positions, and turns truncation, hole punching and read-ahead advice into evictions and
 * prefetches. Extended attributes and vioctl go to the source file, which the store opens on first
 * need and owns. The file holds one store reference from construction to deletion.
 */
#include "keltan/fs/cache/cached_file.h"

#include <fcntl.h>

#include <algorithm>

#include "keltan/common/alog.h"
#include "keltan/fs/cache/cache_store.h"
#include "keltan/fs/cache/page_math.h"

namespace keltan::fs {

namespace {

int refuse() {
    errno = ENOSYS;
    return -1;
}

}  // namespace

// Takes no reference of its own: the one that the destructor gives back must already have been
// counted for this file.
CachedFile::CachedFile(ICacheStore* store, uint64_t page_size, CachedFs* fs)
    : store_(store), pageSize_(page_size), fs_(fs) {}

CachedFile::~CachedFile() {
    store_->release(false);
}

CachedFile* new_cached_file(ICacheStore* store, uint64_t page_size, CachedFs* fs) {
    return new CachedFile(store, page_size, fs);
}

// The store stays held until the file is deleted.
int CachedFile::close() {
    return store_->close();
}

ssize_t CachedFile::read(void* buf, size_t count) {
    struct iovec iov = {buf, count};
    return readv(&iov, 1);
}
// Reading and writing keep separate positions, so a write does not move the next read. A failed
// call or one at the end leaves the position alone.
ssize_t CachedFile::readv(const struct iovec* iov, int iovcnt) {
    ssize_t ret = preadv(iov, iovcnt, readPos_);
    if (ret > 0) readPos_ += ret;
    return ret;
}
ssize_t CachedFile::write(const void* buf, size_t count) {
    struct iovec iov = {const_cast<void*>(buf), count};
    return writev(&iov, 1);
}
ssize_t CachedFile::writev(const struct iovec* iov, int iovcnt) {
    ssize_t ret = pwritev(iov, iovcnt, writePos_);
    if (ret > 0) writePos_ += ret;
    return ret;
}

IFileSystem* CachedFile::filesystem() {
    return fs_;
}

ssize_t CachedFile::pread(void* buf, size_t count, off_t offset) {
    struct iovec iov = {buf, count};
    return preadv(&iov, 1, offset);
}
ssize_t CachedFile::preadv(const struct iovec* iov, int iovcnt, off_t offset) {
    return preadv2(iov, iovcnt, offset, 0);
}
ssize_t CachedFile::preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    return store_->preadv2(iov, iovcnt, offset, flags);
}
ssize_t CachedFile::pwrite(const void* buf, size_t count, off_t offset) {
    struct iovec iov = {const_cast<void*>(buf), count};
    return pwritev(&iov, 1, offset);
}
ssize_t CachedFile::pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    return pwritev2(iov, iovcnt, offset, 0);
}
ssize_t CachedFile::pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    return store_->pwritev2(iov, iovcnt, offset, flags);
}

off_t CachedFile::lseek(off_t, int) {
    return refuse();
}
int CachedFile::fsync() {
    return store_->fdatasync();
}
int CachedFile::fdatasync() {
    return store_->fdatasync();
}
int CachedFile::fchmod(mode_t) {
    return refuse();
}
int CachedFile::fchown(uid_t, gid_t) {
    return refuse();
}

int CachedFile::fstat(struct stat* buf) {
    int ret = 0;
    // With 4096-byte pages, 10000 is answered without opening the source, and only st_size and
    // st_ino are filled in; 8192 asks the source, or the medium without one.
    if (store_->actual_size_ % int64_t(pageSize_)) {
        // The size is final once it is not a whole number of pages.
        buf->st_size = store_->actual_size_;
    } else if (store_->open_src_file(&store_->src_file_, 0) < 0) {
        ret = -1;
    } else {
        ret = store_->src_file_ ? store_->src_file_->fstat(buf) : store_->fstat(buf);
    }
    buf->st_ino = store_->get_handle();
    return ret;
}

int CachedFile::ftruncate(off_t length) {
    length = std::max<off_t>(length, 0);
    store_->set_cached_size(length, 2);
    // Here only the cache's view of the length changes and the source keeps its bytes. An
    // authoritative store passes the new length on to the source.
    if (!(store_->open_flags_ & CACHE_OPEN_CACHE_AUTHORITATIVE)) {
        store_->actual_size_ = length;
        return 0;
    }
    // A file not yet at the source has nothing to cut there, so ENOENT counts as success.
    if (store_->open_src_file(&store_->src_rw_file_, O_RDWR) < 0) return errno == ENOENT ? 0 : -1;
    if (!store_->src_rw_file_) return 0;
    return store_->src_rw_file_->ftruncate(length);
}

// Drops the cached bytes of the range, widened outward to whole pages.
int CachedFile::fallocate(int, off_t offset, off_t len) {
    if (len == 0) return 0;
    offset = std::max<off_t>(offset, 0);
    if (len == -1) return store_->evict(offset, ~size_t(0), 0);
    uint64_t start = round_down(offset, pageSize_);
    // 100 bytes at 5000 evict 4096 to 8192, one whole page. The saturated end keeps offset plus
    // len from wrapping round.
    uint64_t end = round_up_saturated(RangeLock::saturated_end(offset, uint64_t(len)), pageSize_);
    return store_->evict(start, end - start, 0);
}

int CachedFile::fadvise(off_t offset, off_t len, int advice) {
    if (advice == POSIX_FADV_WILLNEED) {
        ssize_t ret = store_->prefetch(len, offset, 0);
        if (ret >= 0) return 0;
        LOG_ERROR_RETURN(0, -1, "prefetch read failed, ret: ", ret);
    }
    LOG_ERROR("advice ", advice, " is not implemented", ' ', ERRNO());
    errno = ENOSYS;
    return -1;
}

int CachedFile::vioctl(int request, va_list args) {
    // Opening this file also makes it the one that later reads use.
    if (store_->open_src_file(&store_->src_rw_file_, O_RDWR) < 0) return -1;
    if (!store_->src_rw_file_) LOG_ERROR_RETURN(0, -1, "source rw file is null");
    return store_->src_rw_file_->vioctl(request, args);
}

IFile* CachedFile::get_source() {
    if (store_->open_src_file(&store_->src_file_, 0) < 0) return nullptr;
    // Still owned by the store, so the caller must not delete it.
    return store_->src_file_;
}

int CachedFile::set_source(IFile* src) {
    // The store takes src over and deletes it in its destructor.
    store_->src_file_ = src;
    return 0;
}

int CachedFile::query(off_t offset, size_t count) {
    auto [refill_offset, refill_size] = store_->queryRefillRange(offset, count);
    return refill_offset < 0 ? -1 : int(refill_size);
}

IFileXAttr* CachedFile::xattr_face() {
    // Looked up once and kept; a null result is tried again on the next call. The pointer outlasts
    // a later read-write open, because the store retires the old source file instead of deleting
    // it.
    if (!srcXattrFile_) {
        IFile* src = get_source();
        if (src) srcXattrFile_ = dynamic_cast<IFileXAttr*>(src);
    }
    return srcXattrFile_;
}

ssize_t CachedFile::fgetxattr(const char* name, void* value, size_t size) {
    IFileXAttr* face = xattr_face();
    return face ? face->fgetxattr(name, value, size) : -1;
}
ssize_t CachedFile::flistxattr(char* list, size_t size) {
    IFileXAttr* face = xattr_face();
    return face ? face->flistxattr(list, size) : -1;
}
int CachedFile::fsetxattr(const char* name, const void* value, size_t size, int flags) {
    IFileXAttr* face = xattr_face();
    return face ? face->fsetxattr(name, value, size, flags) : -1;
}
int CachedFile::fremovexattr(const char* name) {
    IFileXAttr* face = xattr_face();
    return face ? face->fremovexattr(name) : -1;
}

}  // namespace keltan::fs
