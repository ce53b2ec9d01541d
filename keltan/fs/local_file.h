#pragma once
// Files of the local file system, one class per I/O engine. The engine is bound
// into the class, so each data call goes straight to it.

#include "keltan/fs/aio_wrapper.h"
#include "keltan/fs/virtual_file.h"

namespace keltan::fs {

// What the engine classes share: the descriptor, the owner, the calls that no
// engine changes (stat, attributes, allocation) and the extended attributes.
class BaseFileAdaptor : public VirtualFile, public IFileXAttr {
public:
    // `fs` is null for files made from a bare descriptor or path.
    BaseFileAdaptor(int fd, IFileSystem* fs) : fd_(fd), fs_(fs) {}
    ~BaseFileAdaptor() override;
    BaseFileAdaptor(const BaseFileAdaptor&) = delete;
    BaseFileAdaptor& operator=(const BaseFileAdaptor&) = delete;

    // 0 when closed already; the descriptor is forgotten only when close succeeds.
    int close() override;
    IFileSystem* filesystem() override { return fs_; }
    // The descriptor, whatever `i` is.
    void* get_underlay_object(int i) override;

    int fsync() override;
    int fdatasync() override;
    int fchmod(mode_t mode) override;
    int fchown(uid_t owner, gid_t group) override;
    int fstat(struct stat* buf) override;
    int ftruncate(off_t length) override;
    // posix_fadvise's own result: 0 or a positive error number, errno untouched.
    int fadvise(off_t offset, off_t len, int advice) override;
    int fallocate(int mode, off_t offset, off_t len) override;
    int fiemap(::keltan::fs::fiemap* map) override;

    ssize_t fgetxattr(const char* name, void* value, size_t size) override;
    ssize_t flistxattr(char* list, size_t size) override;
    int fsetxattr(const char* name, const void* value, size_t size, int flags) override;
    int fremovexattr(const char* name) override;

protected:
    int fd_;
    IFileSystem* fs_;
};

// Blocking system calls on the vCPU's OS thread, each after one yield so that
// the other ready runtime threads run first. Stream calls use the kernel's offset.
class PsyncFileAdaptor : public BaseFileAdaptor {
public:
    using BaseFileAdaptor::BaseFileAdaptor;

    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;
    off_t lseek(off_t offset, int whence) override;
    int fsync() override;
    int fdatasync() override;
    int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) override;
};

// Data calls through an asynchronous engine (keltan::libaio or keltan::posixaio);
// only the calling runtime thread waits. Stream calls use the file's own
// position; SEEK_DATA and SEEK_HOLE ask the kernel and move that position.
template <typename Engine>
class AioFileAdaptor : public BaseFileAdaptor {
public:
    using BaseFileAdaptor::BaseFileAdaptor;

    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;
    off_t lseek(off_t offset, int whence) override;
    int fsync() override;
    int fdatasync() override;
    int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) override;
};

extern template class AioFileAdaptor<libaio>;
extern template class AioFileAdaptor<posixaio>;

}  // namespace keltan::fs
