/*
 * Prepares a local directory for the disk cache. init() makes the directory, takes an exclusive
 * lock on it, opens it as a local file system, probes extended attributes, then puts an aligned
 * layer over the local one and the full-file cache over that. Each step relies on the ones before
 * it. A failed step logs and returns -1; what already sits in a member, such as the allocator or
 * the directory descriptor, is freed by the destructor.
 */
#include "src/fs/read/disk_cache_env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "keltan/fs/aligned_file.h"
#include "keltan/fs/localfs.h"
#include "src/common/zelfs_log.h"

namespace ZelFileSystem {

namespace {

// Shared by the allocator and the aligned layer, so that buffers from the one meet the alignment
// the other works with.
constexpr unsigned kAlignment = 4096;
// In microseconds, like the lifespan below: 30 s here, 10 s there.
constexpr uint64_t kEvictionPeriodUs = 30'000'000;
constexpr uint64_t kStoreLifespanUs = 10'000'000;
// The cache files hold a bucket's bytes: only the mount's user enters.
constexpr mode_t kCacheDirMode = 0700;
constexpr mode_t kParentDirMode = 0755;

}  // namespace

DiskCacheEnv::DiskCacheEnv(const DiskCacheOptions& options)
    : dir_(options.dir),
      capacity_gb_(options.capacity_gb),
      refill_unit_(options.refill_unit),
      io_engine_(options.io_engine),
      available_space_(options.available_space) {}

// The cached file system was built with the allocator, so it goes first. Closing the descriptor
// last keeps the directory locked until the cache over it is gone.
DiskCacheEnv::~DiskCacheEnv() {
    delete cached_fs_;
    delete allocator_;
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

// Returns -1 with errno set, which init() uses to tell a held lock (EWOULDBLOCK) from other
// failures. The lock belongs to the open descriptor, so dir_fd_ must stay open; after a failed
// flock the destructor still closes it.
int DiskCacheEnv::lock_cache_dir() {
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return -1;
    return ::flock(dir_fd_, LOCK_EX | LOCK_NB);
}

int DiskCacheEnv::make_cache_dir() {
    // The search starts at 1 to step over a leading "/". For "/var/cache/z" the passes make
    // "/var", "/var/cache" and then the whole path, the last one with kCacheDirMode. An existing
    // part is accepted.
    for (size_t slash = dir_.find('/', 1);; slash = dir_.find('/', slash + 1)) {
        const bool last = slash == std::string::npos;
        const std::string part = last ? dir_ : dir_.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), last ? kCacheDirMode : kParentDirMode) != 0 && errno != EEXIST) {
            return -1;
        }
        if (last) break;
    }
    // EEXIST from mkdir is also what a regular file of that name gives, so the type is checked
    // here. An empty dir_ skips mkdir and fails at this stat.
    struct stat st;
    if (::stat(dir_.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int DiskCacheEnv::init() {
    // The alignment itself travels as the callback's pointer argument; it is a number, not an
    // address to follow.
    allocator_ = new IOAlloc{{reinterpret_cast<void*>(uintptr_t(kAlignment)), &AlignedAlloc::aligned_allocator},
                             {reinterpret_cast<void*>(uintptr_t(kAlignment)), &IOAlloc::default_deallocator}};
    if (make_cache_dir() != 0) {
        ZLOG_ERROR("Failed to create cache dir `, error `", dir_, strerror(errno));
        return -1;
    }
    // Locked before the probe writes anything and before a pool exists that could evict files.
    if (lock_cache_dir() != 0) {
        if (errno == EWOULDBLOCK) {
            ZLOG_ERROR("Cache dir ` is used by another mount", dir_);
        } else {
            ZLOG_ERROR("Failed to lock cache dir `, error `", dir_, strerror(errno));
        }
        return -1;
    }
    keltan::fs::IFileSystem* local_fs = new_localfs_adaptor(dir_.c_str(), io_engine_);
    if (!local_fs) ZLOG_ERRNO_RETURN(0, -1, "Failed to new localfs adaptor for dir `", dir_);
    local_xattr_fs_ = dynamic_cast<keltan::fs::IFileSystemXAttr*>(local_fs);
    RELEASE_ASSERT(local_xattr_fs_ != nullptr);
    if (!probe_xattr_support(local_fs, local_xattr_fs_)) {
        // errno is saved because the delete may change it, and both the log macro and the caller
        // read it afterwards.
        const int err = errno;
        delete local_fs;
        local_xattr_fs_ = nullptr;
        errno = err;
        ZLOG_ERRNO_RETURN(0, -1, "Failed to probe xattr support, dir `", dir_);
    }
    keltan::fs::IFileSystem* aligned_fs = keltan::fs::new_aligned_fs_adaptor(local_fs, kAlignment, true, true, allocator_);
    cached_fs_ = new_full_file_cached_fs(nullptr, aligned_fs, refill_unit_, capacity_gb_, kEvictionPeriodUs,
                                         available_space_, allocator_, 0, nullptr, nullptr, kStoreLifespanUs);
    if (!cached_fs_) {
        const int err = errno;
        // local_fs is now reached through aligned_fs and is not deleted separately;
        // local_xattr_fs_ points to the same object, so it is cleared rather than left dangling.
        delete aligned_fs;
        local_xattr_fs_ = nullptr;
        errno = err;
        ZLOG_ERRNO_RETURN(0, -1, "Failed to new full file cached fs, dir `", dir_);
    }
    return 0;
}

bool DiskCacheEnv::probe_xattr_support(keltan::fs::IFileSystem* fs, keltan::fs::IFileSystemXAttr* xattr_fs) {
    // lstat, not access: a link planted as the probe file counts as present,
    // so it is never followed here and never removed.
    struct stat st;
    // Remembered before the open below can create the file, so that only a file made by this probe
    // is removed.
    const bool existed = fs->lstat(kProbeFile, &st) == 0;
    if (fs->mkdir(kProbeDir, 0755) != 0 && errno != EEXIST) {
        ZLOG_ERRNO_RETURN(0, false, "Failed to mkdir `/tmp", dir_);
    }
    // Nor is a link in place of the directory followed.
    if (fs->lstat(kProbeDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (errno == 0 || S_ISLNK(st.st_mode)) errno = ENOTDIR;
        ZLOG_ERRNO_RETURN(0, false, "Failed to mkdir `/tmp", dir_);
    }
    // The file only has to exist, as the attribute is set by path; O_NOFOLLOW makes the open fail
    // on a link.
    keltan::fs::IFile* file = fs->open(kProbeFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!file) ZLOG_ERRNO_RETURN(0, false, "Failed to create xattr probe file ` under `", kProbeFile, dir_);
    delete file;
    bool ok = true;
    // Flags of 0 create or replace the attribute, so one left by an earlier run does no harm. On
    // Linux the trusted namespace needs CAP_SYS_ADMIN, so this also fails for a mount without it.
    if (xattr_fs->lsetxattr(kProbeFile, kProbeXattr, kProbeValue, strlen(kProbeValue), 0) != 0) {
        ZLOG_ERROR("Failed to setxattr for ` under `", kProbeFile, dir_, ' ', ERRNO(errno));
        ok = false;
    }
    // The unlink must not overwrite the errno of a failed lsetxattr, which init() reports.
    const int err = errno;
    if (!existed) fs->unlink(kProbeFile);
    errno = err;
    return ok;
}

}  // namespace ZelFileSystem
