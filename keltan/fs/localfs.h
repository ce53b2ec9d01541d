#pragma once
// The local file system over the kernel's, for one I/O engine.

#include "keltan/fs/filesystem.h"

namespace keltan::fs {

// I/O engine codes; any code not listed means psync.
enum : int {
    ioengine_psync = 0,
    // Linux native aio; files are opened with O_DIRECT, so callers supply
    // aligned I/O, and the vCPU must have set the engine up (libaio_wrapper_init).
    ioengine_libaio = 1,
    ioengine_posixaio = 2,
    // Served like psync.
    ioengine_iouring = 3,
};

class LocalFileSystemAdaptor : public IFileSystem, public IFileSystemXAttr {
public:
    using FileConstructor = IFile* (*)(int fd, IFileSystem* fs);
    explicit LocalFileSystemAdaptor(FileConstructor new_file) : new_file_(new_file) {}

    IFile* open(const char* path, int flags) override;
    IFile* open(const char* path, int flags, mode_t mode) override;
    // Never with O_DIRECT, whatever the engine.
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
    // Flushes every file system of the machine; always 0.
    int syncfs() override;
    DIR* opendir(const char* path) override;

    ssize_t getxattr(const char* path, const char* name, void* value, size_t size) override;
    ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) override;
    ssize_t listxattr(const char* path, char* list, size_t size) override;
    ssize_t llistxattr(const char* path, char* list, size_t size) override;
    int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) override;
    int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) override;
    int removexattr(const char* path, const char* name) override;
    int lremovexattr(const char* path, const char* name) override;

private:
    int open_flags(int flags) const;
    IFile* new_local_file(int fd, const char* path);

    FileConstructor new_file_;
};

// Behaves exactly as the local adaptor with psync files.
class IouringFileSystem : public LocalFileSystemAdaptor {
public:
    IouringFileSystem();
};

}  // namespace keltan::fs

extern "C" {

// The local file system for `io_engine`; with a non-empty `root_path` it is
// confined to that directory (null, errno EINVAL, when the root is no directory).
keltan::fs::IFileSystem* new_localfs_adaptor(const char* root_path, int io_engine);
// Wraps an open descriptor (not negative) in the engine's file class, with no
// owning file system; its open flags are not changed.
keltan::fs::IFile* new_localfile_adaptor(int fd, int io_engine);
// Opens `filename` (adding O_DIRECT for libaio) and wraps it as above.
keltan::fs::IFile* open_localfile_adaptor(const char* filename, int flags, mode_t mode, int io_engine);

}  // extern "C"
