/*
 * Turns path operations into direct kernel calls and wraps opened descriptors in the file class of
 * the chosen I/O engine. The engine is picked once, when the adaptor is built, and is kept only as
 * a pointer to the function that makes files; open and creat get a descriptor from the kernel and
 * pass it through that pointer. The other path calls do not depend on the engine. The factory
 * functions at the end choose the pointer, put the adaptor under a root directory when one is
 * given, or wrap single files with no file system behind them.
 */
#include "keltan/fs/localfs.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "keltan/common/alog.h"
#include "keltan/fs/local_dir.h"
#include "keltan/fs/local_file.h"
#include "keltan/fs/subfs.h"

namespace keltan::fs {

namespace {

// A constructor has no address, so this gives each file class a plain function that fits
// FileConstructor.
template <typename File>
IFile* make_file(int fd, IFileSystem* fs) {
    return new File(fd, fs);
}

LocalFileSystemAdaptor::FileConstructor file_constructor(int io_engine) {
    switch (io_engine) {
        case ioengine_libaio:
            return &make_file<AioFileAdaptor<libaio>>;
        case ioengine_posixaio:
            return &make_file<AioFileAdaptor<posixaio>>;
        // ioengine_iouring lands here too, as does any unknown code, so the result is never null.
        default:
            return &make_file<PsyncFileAdaptor>;
    }
}

bool opens_direct(int io_engine) {
    return io_engine == ioengine_libaio;
}

}  // namespace

int LocalFileSystemAdaptor::open_flags(int flags) const {
    // The adaptor does not store its engine code, so the engine is recognised by comparing
    // function pointers. With libaio, O_RDWR becomes O_RDWR | O_DIRECT; otherwise the flags pass
    // unchanged.
    return new_file_ == file_constructor(ioengine_libaio) ? flags | O_DIRECT : flags;
}

// Common tail of open and creat: a negative descriptor becomes a logged null. The new file keeps a
// bare pointer to this adaptor and returns it from filesystem(), so the adaptor has to outlive
// that use.
IFile* LocalFileSystemAdaptor::new_local_file(int fd, const char* path) {
    if (fd < 0) LOG_ERRNO_RETURN(0, nullptr, "failed to open/create file ", path);
    return new_file_(fd, this);
}

IFile* LocalFileSystemAdaptor::open(const char* path, int flags) {
    // No mode reaches the kernel here, so flags with O_CREAT belong to the overload below.
    return new_local_file(::open(path, open_flags(flags)), path);
}

IFile* LocalFileSystemAdaptor::open(const char* path, int flags, mode_t mode) {
    return new_local_file(::open(path, open_flags(flags), mode), path);
}

IFile* LocalFileSystemAdaptor::creat(const char* path, mode_t mode) {
    // ::creat opens write-only and empties an existing file.
    return new_local_file(::creat(path, mode), path);
}

// This and the path calls down to mknod hand back the kernel's result and errno as they are and
// log nothing, unlike open and creat.
int LocalFileSystemAdaptor::mkdir(const char* path, mode_t mode) {
    return ::mkdir(path, mode);
}
int LocalFileSystemAdaptor::rmdir(const char* path) {
    return ::rmdir(path);
}
int LocalFileSystemAdaptor::symlink(const char* oldname, const char* newname) {
    return ::symlink(oldname, newname);
}
ssize_t LocalFileSystemAdaptor::readlink(const char* path, char* buf, size_t bufsiz) {
    // The kernel writes no terminating zero and cuts a target longer than bufsiz, so callers must
    // rely on the returned count.
    return ::readlink(path, buf, bufsiz);
}
int LocalFileSystemAdaptor::link(const char* oldname, const char* newname) {
    return ::link(oldname, newname);
}
int LocalFileSystemAdaptor::rename(const char* oldname, const char* newname) {
    return ::rename(oldname, newname);
}
int LocalFileSystemAdaptor::unlink(const char* path) {
    return ::unlink(path);
}
int LocalFileSystemAdaptor::chmod(const char* path, mode_t mode) {
    return ::chmod(path, mode);
}
int LocalFileSystemAdaptor::chown(const char* path, uid_t owner, gid_t group) {
    return ::chown(path, owner, group);
}
int LocalFileSystemAdaptor::lchown(const char* path, uid_t owner, gid_t group) {
    // Changes the link itself, where chown follows it; lstat, lutimes and the l-prefixed attribute
    // calls differ from their twins in the same way.
    return ::lchown(path, owner, group);
}
int LocalFileSystemAdaptor::statfs(const char* path, struct statfs* buf) {
    return ::statfs(path, buf);
}
int LocalFileSystemAdaptor::statvfs(const char* path, struct statvfs* buf) {
    return ::statvfs(path, buf);
}
int LocalFileSystemAdaptor::stat(const char* path, struct stat* buf) {
    return ::stat(path, buf);
}
int LocalFileSystemAdaptor::lstat(const char* path, struct stat* buf) {
    return ::lstat(path, buf);
}
int LocalFileSystemAdaptor::access(const char* path, int mode) {
    return ::access(path, mode);
}
int LocalFileSystemAdaptor::truncate(const char* path, off_t length) {
    return ::truncate(path, length);
}
int LocalFileSystemAdaptor::utime(const char* path, const struct utimbuf* times) {
    return ::utime(path, times);
}
int LocalFileSystemAdaptor::utimes(const char* path, const struct timeval times[2]) {
    return ::utimes(path, times);
}
int LocalFileSystemAdaptor::lutimes(const char* path, const struct timeval times[2]) {
    return ::lutimes(path, times);
}
int LocalFileSystemAdaptor::mknod(const char* path, mode_t mode, dev_t dev) {
    return ::mknod(path, mode, dev);
}

int LocalFileSystemAdaptor::syncfs() {
    ::sync();
    // ::sync returns nothing, so there is no failure to report.
    return 0;
}

DIR* LocalFileSystemAdaptor::opendir(const char* path) {
    ::DIR* dir = ::opendir(path);
    return dir ? new LocalDIR(dir) : nullptr;
}

ssize_t LocalFileSystemAdaptor::getxattr(const char* path, const char* name, void* value, size_t size) {
    // A size of 0 asks only for the length of the value, which lets callers size the buffer first;
    // the list calls work alike.
    return ::getxattr(path, name, value, size);
}
ssize_t LocalFileSystemAdaptor::lgetxattr(const char* path, const char* name, void* value, size_t size) {
    return ::lgetxattr(path, name, value, size);
}
ssize_t LocalFileSystemAdaptor::listxattr(const char* path, char* list, size_t size) {
    return ::listxattr(path, list, size);
}
ssize_t LocalFileSystemAdaptor::llistxattr(const char* path, char* list, size_t size) {
    return ::llistxattr(path, list, size);
}
int LocalFileSystemAdaptor::setxattr(const char* path, const char* name, const void* value, size_t size,
                                     int flags) {
    return ::setxattr(path, name, value, size, flags);
}
int LocalFileSystemAdaptor::lsetxattr(const char* path, const char* name, const void* value, size_t size,
                                      int flags) {
    return ::lsetxattr(path, name, value, size, flags);
}
int LocalFileSystemAdaptor::removexattr(const char* path, const char* name) {
    return ::removexattr(path, name);
}
int LocalFileSystemAdaptor::lremovexattr(const char* path, const char* name) {
    return ::lremovexattr(path, name);
}

// Because the psync constructor is stored, open_flags adds no O_DIRECT.
IouringFileSystem::IouringFileSystem() : LocalFileSystemAdaptor(file_constructor(ioengine_psync)) {}

}  // namespace keltan::fs

using namespace keltan::fs;

IFileSystem* new_localfs_adaptor(const char* root_path, int io_engine) {
    IFileSystem* fs = io_engine == ioengine_iouring ? new IouringFileSystem()
                                                    : new LocalFileSystemAdaptor(file_constructor(io_engine));
    if (!root_path || !*root_path) return fs;
    // Once the wrapper exists it owns fs, as the last argument asks; when it cannot be made, fs is
    // still ours to delete.
    IFileSystem* subfs = new_subfs(fs, root_path, true);
    if (!subfs) {
        // Deleting may change errno, and the caller needs the value left by new_subfs.
        int saved = errno;
        delete fs;
        errno = saved;
    }
    return subfs;
}

IFile* new_localfile_adaptor(int fd, int io_engine) {
    if (fd < 0) LOG_ERROR_RETURN(EINVAL, nullptr, "invalid fd: ", fd);
    return file_constructor(io_engine)(fd, nullptr);
}

IFile* open_localfile_adaptor(const char* filename, int flags, mode_t mode, int io_engine) {
    // Added before the open, because new_localfile_adaptor leaves the descriptor's flags alone;
    // the failure message below then shows the flags really used.
    if (opens_direct(io_engine)) flags |= O_DIRECT;
    int fd = ::open(filename, flags, mode);
    if (fd < 0) {
        LOG_ERRNO_RETURN(0, nullptr, "failed to ::open('", filename, "', ", flags, ", ", (unsigned)mode, ")");
    }
    return new_localfile_adaptor(fd, io_engine);
}
