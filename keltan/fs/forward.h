/*
 * Delegation comes in two steps, once for files and once for file systems: a base holds a raw
 * pointer and makes the same call on it, and a derived form adds a flag that decides who disposes
 * of the wrapped object. The adaptors keep no other state, so for forwarded calls the file
 * position and the errors are those of the wrapped object. Operations are forwarded one by one, so
 * an adaptor that changes data or paths must replace all the related forms, not just one. A
 * wrapped object that is not owned must outlive its adaptor.
 */
#pragma once
// Bases for adaptors that wrap a file or a file system and change only some of
// its operations: every operation they do not replace reaches the wrapped
// object unchanged, with its result returned unchanged.

#include "keltan/fs/filesystem.h"

namespace keltan::fs {

// close() is not defined here: a derived class settles it, as ForwardFileBase_Ownership does.
// IFileT can be a wider interface than IFile, but operations it adds are forwarded only if the
// derived adaptor does so.
template <typename IFileT = IFile>
class ForwardFileBase : public IFileT {
public:
    // The pointer is stored unchecked and the forwarding methods dereference it, so it must not be
    // null.
    explicit ForwardFileBase(IFileT* file) : file_(file) {}

    // An adaptor that counts bytes in read() alone misses those that arrive through readv() or
    // pread(), because these go straight to the wrapped file.
    ssize_t read(void* buf, size_t count) override { return file_->read(buf, count); }
    ssize_t readv(const struct iovec* iov, int iovcnt) override { return file_->readv(iov, iovcnt); }
    // The caller's own array is passed on, not a copy, so entries that the wrapped file changes
    // are changed for the caller too.
    ssize_t readv_mutable(struct iovec* iov, int iovcnt) override { return file_->readv_mutable(iov, iovcnt); }
    ssize_t write(const void* buf, size_t count) override { return file_->write(buf, count); }
    ssize_t writev(const struct iovec* iov, int iovcnt) override { return file_->writev(iov, iovcnt); }
    ssize_t writev_mutable(struct iovec* iov, int iovcnt) override { return file_->writev_mutable(iov, iovcnt); }
    // Answers with whatever the wrapped file reports; an adaptor file system that wraps the files
    // it opens must replace this if they are to lead back to it.
    IFileSystem* filesystem() override { return file_->filesystem(); }
    ssize_t pread(void* buf, size_t count, off_t offset) override { return file_->pread(buf, count, offset); }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        return file_->preadv(iov, iovcnt, offset);
    }
    ssize_t preadv_mutable(struct iovec* iov, int iovcnt, off_t offset) override {
        return file_->preadv_mutable(iov, iovcnt, offset);
    }
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return file_->preadv2(iov, iovcnt, offset, flags);
    }
    ssize_t preadv2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return file_->preadv2_mutable(iov, iovcnt, offset, flags);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        return file_->pwrite(buf, count, offset);
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return file_->pwritev(iov, iovcnt, offset);
    }
    ssize_t pwritev_mutable(struct iovec* iov, int iovcnt, off_t offset) override {
        return file_->pwritev_mutable(iov, iovcnt, offset);
    }
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return file_->pwritev2(iov, iovcnt, offset, flags);
    }
    ssize_t pwritev2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return file_->pwritev2_mutable(iov, iovcnt, offset, flags);
    }
    off_t lseek(off_t offset, int whence) override { return file_->lseek(offset, whence); }
    int fsync() override { return file_->fsync(); }
    int fdatasync() override { return file_->fdatasync(); }
    int fchmod(mode_t mode) override { return file_->fchmod(mode); }
    int fchown(uid_t owner, gid_t group) override { return file_->fchown(owner, group); }
    int fstat(struct stat* buf) override { return file_->fstat(buf); }
    int ftruncate(off_t length) override { return file_->ftruncate(length); }
    int fadvise(off_t offset, off_t len, int advice) override { return file_->fadvise(offset, len, advice); }
    int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) override {
        return file_->sync_file_range(offset, nbytes, flags);
    }
    int fallocate(int mode, off_t offset, off_t len) override { return file_->fallocate(mode, offset, len); }
    // The full qualification is needed because inside the class the plain name fiemap means this
    // method, not the struct.
    int fiemap(::keltan::fs::fiemap* map) override { return file_->fiemap(map); }
    ssize_t do_appendv(const struct iovec* iov, int iovcnt, off_t* offset, off_t* position) override {
        return file_->do_appendv(iov, iovcnt, offset, position);
    }
    // Reading args uses it up, so an adaptor that inspects the arguments before forwarding must do
    // so on a va_copy.
    int vioctl(int request, va_list args) override { return file_->vioctl(request, args); }

protected:
    IFileT* file_;
};

// Closes and deletes the wrapped file only when it owns it.
template <typename IFileT = IFile>
class ForwardFileBase_Ownership : public ForwardFileBase<IFileT> {
public:
    ForwardFileBase_Ownership(IFileT* file, bool ownership) : ForwardFileBase<IFileT>(file), ownership_(ownership) {}
    // Deletes without calling close() first, so a caller that needs the result of closing must
    // call close() itself. The this-> is needed because file_ lives in a base that depends on the
    // template parameter.
    ~ForwardFileBase_Ownership() override {
        if (ownership_) delete this->file_;
    }
    // Without ownership this reports success and leaves the wrapped file open for its owner. With
    // it, the file is closed but the object stays until the destructor.
    int close() override { return ownership_ ? this->file_->close() : 0; }

protected:
    bool ownership_;
};

// With the default parameter an adaptor is not an IFileSystemXAttr, even when the wrapped file
// system is, so a dynamic_cast finds extended attributes only if the derived adaptor implements
// them.
template <typename IFileSystemT = IFileSystem>
class ForwardFSBase : public IFileSystemT {
public:
    explicit ForwardFSBase(IFileSystemT* fs) : fs_(fs) {}

    // Files come back as the wrapped file system made them. An adaptor that wraps opened files
    // must replace both open() forms and creat().
    IFile* open(const char* path, int flags) override { return fs_->open(path, flags); }
    IFile* open(const char* path, int flags, mode_t mode) override { return fs_->open(path, flags, mode); }
    IFile* creat(const char* path, mode_t mode) override { return fs_->creat(path, mode); }
    int mkdir(const char* path, mode_t mode) override { return fs_->mkdir(path, mode); }
    int rmdir(const char* path) override { return fs_->rmdir(path); }
    int symlink(const char* oldname, const char* newname) override { return fs_->symlink(oldname, newname); }
    ssize_t readlink(const char* path, char* buf, size_t bufsiz) override { return fs_->readlink(path, buf, bufsiz); }
    int link(const char* oldname, const char* newname) override { return fs_->link(oldname, newname); }
    int rename(const char* oldname, const char* newname) override { return fs_->rename(oldname, newname); }
    int unlink(const char* path) override { return fs_->unlink(path); }
    int chmod(const char* path, mode_t mode) override { return fs_->chmod(path, mode); }
    int chown(const char* path, uid_t owner, gid_t group) override { return fs_->chown(path, owner, group); }
    int lchown(const char* path, uid_t owner, gid_t group) override { return fs_->lchown(path, owner, group); }
    // The struct keyword is needed here and in stat(), since inside the class the bare names mean
    // the methods.
    int statfs(const char* path, struct statfs* buf) override { return fs_->statfs(path, buf); }
    int statvfs(const char* path, struct statvfs* buf) override { return fs_->statvfs(path, buf); }
    int stat(const char* path, struct stat* buf) override { return fs_->stat(path, buf); }
    int lstat(const char* path, struct stat* buf) override { return fs_->lstat(path, buf); }
    int access(const char* path, int mode) override { return fs_->access(path, mode); }
    int truncate(const char* path, off_t length) override { return fs_->truncate(path, length); }
    int utime(const char* path, const struct utimbuf* times) override { return fs_->utime(path, times); }
    int utimes(const char* path, const struct timeval times[2]) override { return fs_->utimes(path, times); }
    int lutimes(const char* path, const struct timeval times[2]) override { return fs_->lutimes(path, times); }
    int mknod(const char* path, mode_t mode, dev_t dev) override { return fs_->mknod(path, mode, dev); }
    int syncfs() override { return fs_->syncfs(); }
    DIR* opendir(const char* path) override { return fs_->opendir(path); }

protected:
    IFileSystemT* fs_;
};

// Deletes the wrapped file system only when it owns it.
template <typename IFileSystemT = IFileSystem>
class ForwardFSBase_Ownership : public ForwardFSBase<IFileSystemT> {
public:
    ForwardFSBase_Ownership(IFileSystemT* fs, bool ownership) : ForwardFSBase<IFileSystemT>(fs), ownership_(ownership) {}
    ~ForwardFSBase_Ownership() override {
        if (ownership_) delete this->fs_;
    }

protected:
    // Read only at destruction, so a derived class can still change it until then.
    bool ownership_;
};

}  // namespace keltan::fs
