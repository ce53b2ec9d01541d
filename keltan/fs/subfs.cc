/*
 * Puts a fixed base directory in front of the paths it receives and forwards the calls to the
 * wrapped file system, so that this directory looks like a root. A path call builds a PathCat on
 * its stack; if that converts to null, the call fails with EFAULT before the wrapped file system
 * is reached, otherwise the wrapped result is returned as it comes. PathCat reads the base that
 * init recorded, so init has to succeed before the first path call; new_subfs sees to that and
 * hands out no object whose init failed.
 */
#include "keltan/fs/subfs.h"

#include <cstring>
#include <string_view>

#include "keltan/common/alog.h"
#include "keltan/fs/path.h"

namespace keltan::fs {

namespace {

// Implements the xattr interface whatever the wrapped file system offers, so a cast of this object
// to IFileSystemXAttr succeeds even when the calls behind it can only fail with ENOTSUP.
class SubFileSystem : public IFileSystem, public IFileSystemXAttr {
public:
    // The cast finds the xattr side of the same object, or null if it has none; xattr_ is
    // therefore a second view of fs_ and must not be deleted on its own.
    SubFileSystem(IFileSystem* fs, bool ownership)
        : fs_(fs), xattr_(dynamic_cast<IFileSystemXAttr*>(fs)), ownership_(ownership) {}
    ~SubFileSystem() override {
        if (ownership_) delete fs_;
    }

    // Gives up ownership, so that deleting this object afterwards leaves the wrapped file system
    // alive.
    void release_fs() { ownership_ = false; }

    // Records `base`; false (errno EINVAL, logged) when it cannot serve as one.
    bool init(const char* base) {
        // Without a base, base_len_ stays 0, which PathCat takes as the sign to pass paths
        // through.
        if (!base || !*base) return true;
        struct stat st;
        // A failed stat and a base that is no directory end alike: the caller sees EINVAL, not the
        // errno of stat.
        if (fs_->stat(base, &st) < 0 || !S_ISDIR(st.st_mode)) {
            LOG_ERROR_RETURN(EINVAL, false, "the base path '", base, "' of file system [", fs_,
                             "] must be an directory!");
        }
        size_t len = strlen(base);
        if (len > kMaxPathLen) LOG_ERROR_RETURN(EINVAL, false, "the base path '", base, "' is too long!");
        memcpy(base_, base, len);
        // The stored base ends in exactly the slash that joining needs: "/data" is kept as
        // "/data/" with length 6, while "/data/" is kept as given.
        if (base_[len - 1] != '/') base_[len++] = '/';
        base_len_ = len;
        return true;
    }

    // The file returned is the wrapped file system's own object, with no layer of this class
    // around it.
    IFile* open(const char* path, int flags) override {
        PathCat p(this, path);
        return p ? fs_->open(p, flags) : nullptr;
    }
    IFile* open(const char* path, int flags, mode_t mode) override {
        PathCat p(this, path);
        return p ? fs_->open(p, flags, mode) : nullptr;
    }
    IFile* creat(const char* path, mode_t mode) override {
        PathCat p(this, path);
        return p ? fs_->creat(p, mode) : nullptr;
    }
    int mkdir(const char* path, mode_t mode) override {
        PathCat p(this, path);
        return p ? fs_->mkdir(p, mode) : -1;
    }
    int rmdir(const char* path) override {
        PathCat p(this, path);
        return p ? fs_->rmdir(p) : -1;
    }
    // The link's target text is stored as given: it is read relative to the link.
    int symlink(const char* oldname, const char* newname) override {
        PathCat p(this, newname);
        return p ? fs_->symlink(oldname, p) : -1;
    }
    // The target text comes back as stored, with no base stripped from it, which matches symlink
    // storing it without one.
    ssize_t readlink(const char* path, char* buf, size_t bufsiz) override {
        PathCat p(this, path);
        return p ? fs_->readlink(p, buf, bufsiz) : -1;
    }
    // Both names are joined before the call, so a refusal of either one leaves the wrapped file
    // system untouched.
    int link(const char* oldname, const char* newname) override {
        PathCat from(this, oldname), to(this, newname);
        return from && to ? fs_->link(from, to) : -1;
    }
    int rename(const char* oldname, const char* newname) override {
        PathCat from(this, oldname), to(this, newname);
        return from && to ? fs_->rename(from, to) : -1;
    }
    int unlink(const char* path) override {
        PathCat p(this, path);
        return p ? fs_->unlink(p) : -1;
    }
    int chmod(const char* path, mode_t mode) override {
        PathCat p(this, path);
        return p ? fs_->chmod(p, mode) : -1;
    }
    int chown(const char* path, uid_t owner, gid_t group) override {
        PathCat p(this, path);
        return p ? fs_->chown(p, owner, group) : -1;
    }
    int lchown(const char* path, uid_t owner, gid_t group) override {
        PathCat p(this, path);
        return p ? fs_->lchown(p, owner, group) : -1;
    }
    int statfs(const char* path, struct statfs* buf) override {
        PathCat p(this, path);
        return p ? fs_->statfs(p, buf) : -1;
    }
    int statvfs(const char* path, struct statvfs* buf) override {
        PathCat p(this, path);
        return p ? fs_->statvfs(p, buf) : -1;
    }
    int stat(const char* path, struct stat* buf) override {
        PathCat p(this, path);
        return p ? fs_->stat(p, buf) : -1;
    }
    int lstat(const char* path, struct stat* buf) override {
        PathCat p(this, path);
        return p ? fs_->lstat(p, buf) : -1;
    }
    int access(const char* path, int mode) override {
        PathCat p(this, path);
        return p ? fs_->access(p, mode) : -1;
    }
    int truncate(const char* path, off_t length) override {
        PathCat p(this, path);
        return p ? fs_->truncate(p, length) : -1;
    }
    int utime(const char* path, const struct utimbuf* times) override {
        PathCat p(this, path);
        return p ? fs_->utime(p, times) : -1;
    }
    int utimes(const char* path, const struct timeval times[2]) override {
        PathCat p(this, path);
        return p ? fs_->utimes(p, times) : -1;
    }
    int lutimes(const char* path, const struct timeval times[2]) override {
        PathCat p(this, path);
        return p ? fs_->lutimes(p, times) : -1;
    }
    int mknod(const char* path, mode_t mode, dev_t dev) override {
        PathCat p(this, path);
        return p ? fs_->mknod(p, mode, dev) : -1;
    }
    // There is no path to join here, so the request covers the whole wrapped file system and not
    // just the base directory.
    int syncfs() override { return fs_->syncfs(); }
    DIR* opendir(const char* path) override {
        PathCat p(this, path);
        return p ? fs_->opendir(p) : nullptr;
    }

    // The path is tested before xattr support: a refused path gives EFAULT even where xattrs are
    // unsupported, and ENOTSUP appears only for an acceptable path. The other xattr calls use the
    // same order.
    ssize_t getxattr(const char* path, const char* name, void* value, size_t size) override {
        PathCat p(this, path);
        return p && has_xattr() ? xattr_->getxattr(p, name, value, size) : -1;
    }
    ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) override {
        PathCat p(this, path);
        return p && has_xattr() ? xattr_->lgetxattr(p, name, value, size) : -1;
    }
    ssize_t listxattr(const char* path, char* list, size_t size) override {
        PathCat p(this, path);
        return p && has_xattr() ? xattr_->listxattr(p, list, size) : -1;
    }
    ssize_t llistxattr(const char* path, char* list, size_t size) override {
        PathCat p(this, path);
        return p && has_xattr() ? xattr_->llistxattr(p, list, size) : -1;
    }
    int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) override {
        PathCat p(this, path);
        return p && has_xattr() ? xattr_->setxattr(p, name, value, size, flags) : -1;
    }
    int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) override {
        PathCat p(this, path);
        return p && has_xattr() ? xattr_->lsetxattr(p, name, value, size, flags) : -1;
    }
    int removexattr(const char* path, const char* name) override {
        PathCat p(this, path);
        return p && has_xattr() ? xattr_->removexattr(p, name) : -1;
    }
    int lremovexattr(const char* path, const char* name) override {
        PathCat p(this, path);
        return p && has_xattr() ? xattr_->lremovexattr(p, name) : -1;
    }

private:
    // One joined path for the duration of one call; converts to null (errno
    // EFAULT, as for a missing path) when the path was refused.
    class PathCat {
    public:
        // Leaves joined_ null on each refusal and falls through to the single errno assignment at
        // the end; the two successful cases return early.
        PathCat(const SubFileSystem* fs, const char* path) {
            // With no base the caller's pointer is used directly: nothing is copied, and neither
            // the length nor the ".." check applies.
            if (path && !fs->base_len_) {
                joined_ = path;
                return;
            }
            size_t len = path ? strlen(path) : 0;
            if (!path) {
                // Nothing to join: fail as the kernel does for a missing path.
            } else if (len + fs->base_len_ >= kMaxPathLen) {
                LOG_ERROR("path '", path, "' too long!");
            } else if (!Path(std::string_view(path, len)).level_valid()) {
                LOG_ERROR("path '", path, "' tries to escape from base dir by too many double dots '..'");
            } else {
                // With base "/data/" and path "a/b", 6 and 3 bytes are copied and the terminator
                // lands at index 9. A path that starts with "/" yields a doubled slash, which
                // POSIX resolves like a single one; an empty path names the base itself.
                memcpy(buf_, fs->base_, fs->base_len_);
                memcpy(buf_ + fs->base_len_, path, len);
                buf_[fs->base_len_ + len] = '\0';
                joined_ = buf_;
                return;
            }
            // Set after the logging above, so whatever errno the log call leaves behind does not
            // reach the caller.
            errno = EFAULT;
        }
        // Serves both as the test in `p ? ...` and as the argument of the forwarded call.
        operator const char*() const { return joined_; }

    private:
        // Points at the caller's string or into buf_ of this same object, so the PathCat must stay
        // in place until the forwarded call returns.
        const char* joined_ = nullptr;
        char buf_[4096];
    };

    bool has_xattr() const {
        if (xattr_) return true;
        LOG_ERROR_RETURN(ENOTSUP, false, "xattr is not supported by underlay fs");
    }

    IFileSystem* fs_;
    IFileSystemXAttr* xattr_;
    // Counts the trailing slash; 0 means that no base is set.
    uint32_t base_len_ = 0;
    // Not null-terminated: readers must go by base_len_. It has to hold a base of kMaxPathLen plus
    // the slash that init may append.
    char base_[4100];
    bool ownership_;
};

}  // namespace

IFileSystem* new_subfs(IFileSystem* fs, const char* base, bool ownership) {
    auto* subfs = new SubFileSystem(fs, ownership);
    if (!subfs->init(base)) {
        // The wrapped file system stays with the caller, owned or not.
        subfs->release_fs();
        // Deleting may change errno, and the caller is to see the EINVAL that init set.
        int saved = errno;
        delete subfs;
        errno = saved;
        return nullptr;
    }
    return subfs;
}

}  // namespace keltan::fs
