/*
 * Carries out file operations on an open descriptor, either as system calls or as asynchronous
 * requests. BaseFileAdaptor closes the descriptor and makes the metadata calls. PsyncFileAdaptor
 * makes blocking data calls through after_yield(), while AioFileAdaptor hands its data and flush
 * calls to EngineCalls, chosen at compile time by the engine type. The two differ in where the
 * file position lives: the kernel keeps it for PsyncFileAdaptor, and AioFileAdaptor keeps it in
 * position_.
 */
#include "keltan/fs/local_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>

#include "keltan/thread/thread.h"

// Spelled out here: the macro names the kernel's struct, which keltan::fs hides.
static constexpr unsigned long kFiemapRequest = FS_IOC_FIEMAP;

namespace keltan::fs {

namespace {

// Runs a blocking system call after letting the vCPU's other ready threads run
// first; on an OS thread without the runtime there is nothing to yield to.
template <typename Call>
auto after_yield(Call call) {
    // The yield comes before the call, so the call's result and errno are the last things set. The
    // call itself still blocks the OS thread, and the vCPU's other threads stand still until it
    // returns.
    if (CURRENT) thread_yield();
    return call();
}

int blocking_fsync(int fd) {
    return after_yield([=] { return ::fsync(fd); });
}

int blocking_fdatasync(int fd) {
    return after_yield([=] { return ::fdatasync(fd); });
}

int blocking_sync_file_range(int fd, off_t offset, off_t nbytes, unsigned int flags) {
    return after_yield([=] { return ::sync_file_range(fd, offset, nbytes, flags); });
}

// Where data and holes lie is known only to the kernel, so these two cannot be worked out from a
// stored position.
bool asks_kernel_position(int whence) {
    return whence == SEEK_DATA || whence == SEEK_HOLE;
}

}  // namespace

// Covers files deleted without a successful close(); the result of closing is lost here.
BaseFileAdaptor::~BaseFileAdaptor() {
    if (fd_ >= 0) ::close(fd_);
}

int BaseFileAdaptor::close() {
    if (fd_ < 0) return 0;
    int ret = ::close(fd_);
    // Forgetting the descriptor makes a second close() return 0 and keeps the destructor from
    // closing a number that the kernel may have given to another file.
    if (ret == 0) fd_ = -1;
    return ret;
}

// The descriptor itself is packed into the pointer: descriptor 5 comes back as pointer value 5, to
// be cast back through intptr_t and not dereferenced. Descriptor 0 comes back as null, so null
// does not mean failure. The index is ignored.
void* BaseFileAdaptor::get_underlay_object(int) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
}

// Fails unless replaced; PsyncFileAdaptor and AioFileAdaptor define their own flushes.
int BaseFileAdaptor::fsync() {
    errno = ENOSYS;
    return -1;
}

int BaseFileAdaptor::fdatasync() {
    errno = ENOSYS;
    return -1;
}

// From here to fremovexattr() the calls run directly, with no yield first. The leading :: is
// needed, since the bare name would find the method itself.
int BaseFileAdaptor::fchmod(mode_t mode) {
    return ::fchmod(fd_, mode);
}
int BaseFileAdaptor::fchown(uid_t owner, gid_t group) {
    return ::fchown(fd_, owner, group);
}
int BaseFileAdaptor::fstat(struct stat* buf) {
    return ::fstat(fd_, buf);
}
int BaseFileAdaptor::ftruncate(off_t length) {
    return ::ftruncate(fd_, length);
}
int BaseFileAdaptor::fadvise(off_t offset, off_t len, int advice) {
    return ::posix_fadvise(fd_, offset, len, advice);
}
int BaseFileAdaptor::fallocate(int mode, off_t offset, off_t len) {
    return ::fallocate(fd_, mode, offset, len);
}
// The kernel reads and fills *map in place, so keltan::fs::fiemap must keep the layout of the
// kernel's struct.
int BaseFileAdaptor::fiemap(::keltan::fs::fiemap* map) {
    return ::ioctl(fd_, kFiemapRequest, map);
}

ssize_t BaseFileAdaptor::fgetxattr(const char* name, void* value, size_t size) {
    return ::fgetxattr(fd_, name, value, size);
}
ssize_t BaseFileAdaptor::flistxattr(char* list, size_t size) {
    return ::flistxattr(fd_, list, size);
}
int BaseFileAdaptor::fsetxattr(const char* name, const void* value, size_t size, int flags) {
    return ::fsetxattr(fd_, name, value, size, flags);
}
int BaseFileAdaptor::fremovexattr(const char* name) {
    return ::fremovexattr(fd_, name);
}

// Uses and advances the kernel's file position, which write() and lseek() share. A short count is
// returned as it is, not continued.
ssize_t PsyncFileAdaptor::read(void* buf, size_t count) {
    return after_yield([&] { return ::read(fd_, buf, count); });
}
ssize_t PsyncFileAdaptor::readv(const struct iovec* iov, int iovcnt) {
    return after_yield([&] { return ::readv(fd_, iov, iovcnt); });
}
ssize_t PsyncFileAdaptor::write(const void* buf, size_t count) {
    return after_yield([&] { return ::write(fd_, buf, count); });
}
ssize_t PsyncFileAdaptor::writev(const struct iovec* iov, int iovcnt) {
    return after_yield([&] { return ::writev(fd_, iov, iovcnt); });
}
ssize_t PsyncFileAdaptor::pread(void* buf, size_t count, off_t offset) {
    return after_yield([&] { return ::pread(fd_, buf, count, offset); });
}
ssize_t PsyncFileAdaptor::preadv(const struct iovec* iov, int iovcnt, off_t offset) {
    return after_yield([&] { return ::preadv(fd_, iov, iovcnt, offset); });
}
ssize_t PsyncFileAdaptor::pwrite(const void* buf, size_t count, off_t offset) {
    return after_yield([&] { return ::pwrite(fd_, buf, count, offset); });
}
ssize_t PsyncFileAdaptor::pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    return after_yield([&] { return ::pwritev(fd_, iov, iovcnt, offset); });
}
off_t PsyncFileAdaptor::lseek(off_t offset, int whence) {
    return ::lseek(fd_, offset, whence);
}
int PsyncFileAdaptor::fsync() {
    return blocking_fsync(fd_);
}
int PsyncFileAdaptor::fdatasync() {
    return blocking_fdatasync(fd_);
}
int PsyncFileAdaptor::sync_file_range(off_t offset, off_t nbytes, unsigned int flags) {
    return blocking_sync_file_range(fd_, offset, nbytes, flags);
}

template <typename Engine>
off_t AioFileAdaptor<Engine>::lseek(off_t offset, int whence) {
    // Other kinds of seek move only the stored position and leave the kernel's alone.
    if (!asks_kernel_position(whence)) return VirtualFile::lseek(offset, whence);
    off_t ret = ::lseek(fd_, offset, whence);
    // The engine calls take explicit offsets, so the kernel's answer must be copied here to count.
    // If data begins at byte 8192, lseek(0, SEEK_DATA) returns 8192 and position_ becomes 8192; on
    // failure position_ stays as it was.
    if (ret >= 0) position_ = ret;
    return ret;
}

// How each asynchronous engine carries out the data and flush calls.
template <typename Engine>
struct EngineCalls;

// The general template has no definition, so an engine without a specialisation like this one does
// not compile.
template <>
struct EngineCalls<libaio> {
    // The native context is per OS thread: where libaio_wrapper_init() has not succeeded on the
    // calling one, the four data calls fail with ENOSYS.
    static ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
        return libaio_pread(fd, buf, count, offset);
    }
    static ssize_t preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
        return libaio_preadv(fd, iov, iovcnt, offset);
    }
    static ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
        return libaio_pwrite(fd, buf, count, offset);
    }
    static ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
        return libaio_pwritev(fd, iov, iovcnt, offset);
    }
    // The native engine has no flush of its own here; the data must still
    // reach the disk, so these are the blocking system calls.
    static int fsync(int fd) { return blocking_fsync(fd); }
    static int fdatasync(int fd) { return blocking_fdatasync(fd); }
    static int sync_file_range(int fd, off_t offset, off_t nbytes, unsigned int flags) {
        return blocking_sync_file_range(fd, offset, nbytes, flags);
    }
};

template <>
struct EngineCalls<posixaio> {
    static ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
        return posixaio_pread(fd, buf, count, offset);
    }
    static ssize_t preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
        return posixaio::preadv(fd, iov, iovcnt, offset);
    }
    static ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
        return posixaio_pwrite(fd, buf, count, offset);
    }
    static ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
        return posixaio::pwritev(fd, iov, iovcnt, offset);
    }
    // Unlike the native engine's, these flushes go to the engine and do not pass through
    // after_yield().
    static int fsync(int fd) { return posixaio_fsync(fd); }
    static int fdatasync(int fd) { return posixaio_fdatasync(fd); }
    // A data flush of the whole file covers any range.
    static int sync_file_range(int fd, off_t, off_t, unsigned int) { return posixaio_fdatasync(fd); }
};

template <typename Engine>
ssize_t AioFileAdaptor<Engine>::pread(void* buf, size_t count, off_t offset) {
    return EngineCalls<Engine>::pread(fd_, buf, count, offset);
}
template <typename Engine>
ssize_t AioFileAdaptor<Engine>::preadv(const struct iovec* iov, int iovcnt, off_t offset) {
    return EngineCalls<Engine>::preadv(fd_, iov, iovcnt, offset);
}
template <typename Engine>
ssize_t AioFileAdaptor<Engine>::pwrite(const void* buf, size_t count, off_t offset) {
    return EngineCalls<Engine>::pwrite(fd_, buf, count, offset);
}
template <typename Engine>
ssize_t AioFileAdaptor<Engine>::pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    return EngineCalls<Engine>::pwritev(fd_, iov, iovcnt, offset);
}
template <typename Engine>
int AioFileAdaptor<Engine>::fsync() {
    return EngineCalls<Engine>::fsync(fd_);
}
template <typename Engine>
int AioFileAdaptor<Engine>::fdatasync() {
    return EngineCalls<Engine>::fdatasync(fd_);
}
template <typename Engine>
int AioFileAdaptor<Engine>::sync_file_range(off_t offset, off_t nbytes, unsigned int flags) {
    return EngineCalls<Engine>::sync_file_range(fd_, offset, nbytes, flags);
}

// The member templates are defined in this source file, so other files can link only against the
// engines instantiated here. A further engine needs its own line, placed after its EngineCalls
// specialisation.
template class AioFileAdaptor<libaio>;
template class AioFileAdaptor<posixaio>;

}  // namespace keltan::fs
