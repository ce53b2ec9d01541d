/*
 * Defines the callback record and the interfaces that use it; the behaviour lies with the
 * implementing classes. The type parameter of Done mirrors what the synchronous call would return:
 * long for byte counts and positions, int for a status, a pointer for an opened object, void where
 * there is nothing to return. A file system hands out files through open and creat and directory
 * streams through opendir, and a file leads back to its file system through filesystem(). Extended
 * attributes sit in two separate interfaces that an implementation can add beside the main ones.
 */
#pragma once
// Asynchronous counterparts of the file, file-system and directory-stream
// interfaces: every operation returns at once and later reports its outcome
// through a `done` callback. Buffers and paths are passed by pointer and must
// stay valid until `done` has been called.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <utime.h>

#include <cstdarg>
#include <cstdint>

#include "keltan/common/object.h"
#include "keltan/fs/file.h"

// Declared at global scope, outside keltan. Only pointers to it appear here, so the incomplete
// type is enough; code that fills or reads one needs its full definition.
class iovector;

namespace keltan::fs {

class IFileSystem;
// Needed ahead of their definitions because open and opendir name pointers to them inside Done.
class IAsyncFile;
class AsyncDIR;

// The completion record handed to `done`; it lives only during that call.
template <typename T>
struct AsyncResult {
    Object* origin;      // the facade the operation was issued on
    uint32_t action_id;  // ANSWERED_AT_ONCE when no action was sent
    int32_t error;       // errno of a failed call, 0 on success
    T value;
};

// A member of type void cannot exist, so this specialisation drops value. Generic code must not
// touch value for T = void; error alone tells the outcome.
template <>
struct AsyncResult<void> {
    Object* origin;
    uint32_t action_id;
    int32_t error;
};

// The largest uint32_t, 4294967295, is reserved as a marker, so it must not be handed out as the
// id of an action that was really sent.
inline constexpr uint32_t ANSWERED_AT_ONCE = UINT32_MAX;

// A negative result is logged and has no other effect.
template <typename T>
using Done = Delegate<int, AsyncResult<T>*>;

// Adds nothing to Object; it gives streams and file systems a common asynchronous base type.
class IAsyncBase : public Object {};

class IAsyncStream : public IAsyncBase {
public:
    // The default -1 converts to the largest uint64_t. Defaults of virtual functions are taken
    // from the static type of the call, so an override with another default would behave
    // differently when called through this interface.
    virtual void close(Done<int> done, uint64_t timeout = -1) = 0;
    virtual void read(void* buf, size_t count, Done<long> done, uint64_t timeout = -1) = 0;
    // The iovec array is reached by pointer too, so it has to outlive the call just like the
    // buffers it names; an array local to a function that returns before done is called would
    // dangle.
    virtual void readv(const iovec* iov, int iovcnt, Done<long> done, uint64_t timeout = -1) = 0;
    // The array is not const: the implementation may change its entries, so a caller must not rely
    // on them afterwards or reuse them for another request without filling them again.
    virtual void readv_mutable(iovec* iov, int iovcnt, Done<long> done, uint64_t timeout = -1) = 0;
    virtual void write(const void* buf, size_t count, Done<long> done, uint64_t timeout = -1) = 0;
    virtual void writev(const iovec* iov, int iovcnt, Done<long> done, uint64_t timeout = -1) = 0;
    virtual void writev_mutable(iovec* iov, int iovcnt, Done<long> done, uint64_t timeout = -1) = 0;
};

// Files and file systems refer to each other; this declaration lets filesystem() return the type
// before it is defined.
class IAsyncFileSystem;

class IAsyncFile : public IAsyncStream {
public:
    // The file system that opened the file, or null.
    virtual IAsyncFileSystem* filesystem() = 0;
    // The offset comes with the request, so overlapping operations on one file need not agree on a
    // shared position as read and write do.
    virtual void pread(void* buf, size_t count, off_t offset, Done<long> done, uint64_t timeout = -1) = 0;
    virtual void preadv(const iovec* iov, int iovcnt, off_t offset, Done<long> done,
                        uint64_t timeout = -1) = 0;
    virtual void preadv_mutable(iovec* iov, int iovcnt, off_t offset, Done<long> done,
                                uint64_t timeout = -1) = 0;
    // flags apply to this one request, unlike the flags given to open.
    virtual void preadv2(const iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                         uint64_t timeout = -1) = 0;
    virtual void preadv2_mutable(iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                                 uint64_t timeout = -1) = 0;
    virtual void pwrite(const void* buf, size_t count, off_t offset, Done<long> done,
                        uint64_t timeout = -1) = 0;
    virtual void pwritev(const iovec* iov, int iovcnt, off_t offset, Done<long> done,
                         uint64_t timeout = -1) = 0;
    virtual void pwritev_mutable(iovec* iov, int iovcnt, off_t offset, Done<long> done,
                                 uint64_t timeout = -1) = 0;
    virtual void pwritev2(const iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                          uint64_t timeout = -1) = 0;
    virtual void pwritev2_mutable(iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                                  uint64_t timeout = -1) = 0;
    // The resulting position comes back as a long through done, so a caller that needs it must
    // wait for the callback before going on.
    virtual void lseek(off_t offset, int whence, Done<long> done, uint64_t timeout = -1) = 0;
    virtual void fsync(Done<int> done, uint64_t timeout = -1) = 0;
    virtual void fdatasync(Done<int> done, uint64_t timeout = -1) = 0;
    virtual void fchmod(mode_t mode, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void fchown(uid_t owner, gid_t group, Done<int> done, uint64_t timeout = -1) = 0;
    // buf is filled in the meantime; its contents mean nothing until done reports success.
    virtual void fstat(struct stat* buf, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void ftruncate(off_t length, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void sync_file_range(off_t offset, off_t nbytes, unsigned int flags, Done<int> done,
                                 uint64_t timeout = -1) = 0;
    // Both offset and position are pointers to caller variables, so they fall under the same
    // lifetime rule as the buffers.
    virtual void do_appendv(const iovec* iov, int iovcnt, off_t* offset, off_t* position, Done<long> done,
                            uint64_t timeout = -1) = 0;
    virtual void fallocate(int mode, off_t offset, off_t len, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void trim(off_t offset, size_t len, Done<int> done, uint64_t timeout = -1) = 0;
    // Inside the class the plain name fiemap is this method, so the type is written with its full
    // namespace.
    virtual void fiemap(::keltan::fs::fiemap* map, Done<int> done, uint64_t timeout = -1) = 0;
    // Synchronous: blocks the calling OS thread until the request has run.
    virtual int vioctl(int request, va_list args) = 0;
    virtual void pread0c(off_t offset, size_t count, iovector* iov, Done<long> done,
                         uint64_t timeout = -1) = 0;
    // Takes no count, unlike pread0c: the amount to write is given by iov itself.
    virtual void pwrite0c(off_t offset, iovector* iov, Done<long> done, uint64_t timeout = -1) = 0;
};

// Not derived from Object, so a class can implement it next to IAsyncFile without gaining a second
// Object base. The virtual destructor makes deletion through this type well defined.
class IAsyncFileXAttr {
public:
    virtual ~IAsyncFileXAttr() = default;
    virtual void fgetxattr(const char* name, void* value, size_t size, Done<long> done,
                           uint64_t timeout = -1) = 0;
    // Names are packed into list one after another, as on Linux, so the long result is what tells
    // how much of it is filled.
    virtual void flistxattr(char* list, size_t size, Done<long> done, uint64_t timeout = -1) = 0;
    virtual void fsetxattr(const char* name, const void* value, size_t size, int flags, Done<int> done,
                           uint64_t timeout = -1) = 0;
    virtual void fremovexattr(const char* name, Done<int> done, uint64_t timeout = -1) = 0;
};

class IAsyncFileSystem : public IAsyncBase {
public:
    // The opened file arrives in the record's value. The record is gone once done returns, so the
    // callback must copy the pointer out.
    virtual void open(const char* path, int flags, Done<IAsyncFile*> done, uint64_t timeout = -1) = 0;
    // mode matters when flags ask for the file to be created, as with O_CREAT; the shorter form
    // has no way to pass it.
    virtual void open(const char* path, int flags, mode_t mode, Done<IAsyncFile*> done,
                      uint64_t timeout = -1) = 0;
    virtual void creat(const char* path, mode_t mode, Done<IAsyncFile*> done, uint64_t timeout = -1) = 0;
    virtual void mkdir(const char* path, mode_t mode, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void rmdir(const char* path, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void symlink(const char* oldname, const char* newname, Done<int> done, uint64_t timeout = -1) = 0;
    // POSIX readlink writes no terminating null, so the caller needs the length in the long result
    // to find the end of the target.
    virtual void readlink(const char* path, char* buf, size_t bufsiz, Done<long> done,
                          uint64_t timeout = -1) = 0;
    virtual void link(const char* oldname, const char* newname, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void rename(const char* oldname, const char* newname, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void unlink(const char* path, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void chmod(const char* path, mode_t mode, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void chown(const char* path, uid_t owner, gid_t group, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void lchown(const char* path, uid_t owner, gid_t group, Done<int> done,
                        uint64_t timeout = -1) = 0;
    // The struct keyword is required here and in the calls below: statfs, statvfs and stat are
    // also names of methods in this class.
    virtual void statfs(const char* path, struct statfs* buf, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void statvfs(const char* path, struct statvfs* buf, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void stat(const char* path, struct stat* buf, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void lstat(const char* path, struct stat* buf, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void access(const char* path, int mode, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void truncate(const char* path, off_t length, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void utime(const char* path, const struct utimbuf* times, Done<int> done,
                       uint64_t timeout = -1) = 0;
    // times is an array behind a pointer, as in POSIX utimes, and the whole array must live until
    // done is called.
    virtual void utimes(const char* path, const struct timeval* times, Done<int> done,
                        uint64_t timeout = -1) = 0;
    virtual void lutimes(const char* path, const struct timeval* times, Done<int> done,
                         uint64_t timeout = -1) = 0;
    virtual void mknod(const char* path, mode_t mode, dev_t dev, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void syncfs(Done<int> done, uint64_t timeout = -1) = 0;
    // The wrapped synchronous file system.
    virtual IFileSystem* get_underlay_object(int i = 0) = 0;
    virtual void opendir(const char* path, Done<AsyncDIR*> done, uint64_t timeout = -1) = 0;
};

// The path-based counterpart of IAsyncFileXAttr, kept apart from Object for the same reason.
class IAsyncFileSystemXAttr {
public:
    virtual ~IAsyncFileSystemXAttr() = default;
    virtual void getxattr(const char* path, const char* name, void* value, size_t size, Done<long> done,
                          uint64_t timeout = -1) = 0;
    // The forms with a leading l act, as on Linux, on a symbolic link itself and not on its
    // target.
    virtual void lgetxattr(const char* path, const char* name, void* value, size_t size, Done<long> done,
                           uint64_t timeout = -1) = 0;
    virtual void listxattr(const char* path, char* list, size_t size, Done<long> done,
                           uint64_t timeout = -1) = 0;
    virtual void llistxattr(const char* path, char* list, size_t size, Done<long> done,
                            uint64_t timeout = -1) = 0;
    virtual void setxattr(const char* path, const char* name, const void* value, size_t size, int flags,
                          Done<int> done, uint64_t timeout = -1) = 0;
    virtual void lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags,
                           Done<int> done, uint64_t timeout = -1) = 0;
    virtual void removexattr(const char* path, const char* name, Done<int> done, uint64_t timeout = -1) = 0;
    virtual void lremovexattr(const char* path, const char* name, Done<int> done, uint64_t timeout = -1) = 0;
};

// A directory stream obtained from opendir. Since entries belong to the stream, a callback that
// needs one after the stream is closed must copy it.
class AsyncDIR : public Object {
public:
    virtual void closedir(Done<int> done, uint64_t timeout = -1) = 0;
    // The entry belongs to the directory stream.
    virtual void get(Done<dirent*> done, uint64_t timeout = -1) = 0;
    virtual void next(Done<int> done, uint64_t timeout = -1) = 0;
    // Has no return value to deliver, so done receives the void record, and completion or an error
    // is all it reports.
    virtual void rewinddir(Done<void> done, uint64_t timeout = -1) = 0;
    virtual void seekdir(long loc, Done<void> done, uint64_t timeout = -1) = 0;
    // The long it delivers is the position to pass as loc to seekdir on the same stream.
    virtual void telldir(Done<long> done, uint64_t timeout = -1) = 0;
};

}  // namespace keltan::fs
