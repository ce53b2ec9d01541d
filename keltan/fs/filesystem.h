#pragma once
// The runtime's file-system interface, its extended-attribute companion and the
// directory stream. Results follow the system calls of the same names.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <utime.h>

#include <cerrno>

#include "keltan/common/object.h"
#include "keltan/fs/file.h"

namespace keltan::fs {

// A directory stream that always holds one entry ahead: get() shows the current
// entry, next() moves on.
class DIR : public Object {
public:
    virtual int closedir() = 0;
    virtual dirent* get() = 0;
    // 1 when there is a new current entry, 0 at the end.
    virtual int next() = 0;
    virtual dirent* readdir() {
        dirent* entry = get();
        if (entry) next();
        return entry;
    }
    virtual void rewinddir() = 0;
    virtual void seekdir(long loc) = 0;
    virtual long telldir() = 0;
    virtual void* get_underlay_object(int /*i*/) {
        errno = ENOSYS;
        return nullptr;
    }
};

// Files and directory streams returned by open, creat and opendir belong to the
// caller, who deletes them.
class IFileSystem : public Object {
public:
    virtual IFile* open(const char* path, int flags) = 0;
    virtual IFile* open(const char* path, int flags, mode_t mode) = 0;
    virtual IFile* creat(const char* path, mode_t mode) = 0;
    virtual int mkdir(const char* path, mode_t mode) = 0;
    virtual int rmdir(const char* path) = 0;
    virtual int symlink(const char* oldname, const char* newname) = 0;
    virtual ssize_t readlink(const char* path, char* buf, size_t bufsiz) = 0;
    virtual int link(const char* oldname, const char* newname) = 0;
    virtual int rename(const char* oldname, const char* newname) = 0;
    virtual int unlink(const char* path) = 0;
    virtual int chmod(const char* path, mode_t mode) = 0;
    virtual int chown(const char* path, uid_t owner, gid_t group) = 0;
    virtual int lchown(const char* path, uid_t owner, gid_t group) = 0;
    virtual int statfs(const char* path, struct statfs* buf) = 0;
    virtual int statvfs(const char* path, struct statvfs* buf) = 0;
    virtual int stat(const char* path, struct stat* buf) = 0;
    virtual int lstat(const char* path, struct stat* buf) = 0;
    virtual int access(const char* path, int mode) = 0;
    virtual int truncate(const char* path, off_t length) = 0;
    virtual int utime(const char* path, const struct utimbuf* times) = 0;
    virtual int utimes(const char* path, const struct timeval times[2]) = 0;
    virtual int lutimes(const char* path, const struct timeval times[2]) = 0;
    virtual int mknod(const char* path, mode_t mode, dev_t dev) = 0;
    virtual int syncfs() = 0;
    virtual void* get_underlay_object(int /*i*/) {
        errno = ENOSYS;
        return nullptr;
    }
    virtual DIR* opendir(const char* path) = 0;
};

// Implemented beside IFileSystem by file systems that support extended
// attributes; callers find it with a dynamic_cast.
class IFileSystemXAttr {
public:
    virtual ~IFileSystemXAttr() = default;
    virtual ssize_t getxattr(const char* path, const char* name, void* value, size_t size) = 0;
    virtual ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) = 0;
    virtual ssize_t listxattr(const char* path, char* list, size_t size) = 0;
    virtual ssize_t llistxattr(const char* path, char* list, size_t size) = 0;
    virtual int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) = 0;
    virtual int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) = 0;
    virtual int removexattr(const char* path, const char* name) = 0;
    virtual int lremovexattr(const char* path, const char* name) = 0;
};

}  // namespace keltan::fs
