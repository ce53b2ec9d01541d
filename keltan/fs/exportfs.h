/*
 * Records each queued call as a facade pointer plus the raw arguments; a handler thread later
 * applies them to the owned synchronous object and passes the value, with errno on failure, to
 * `done`. Opening through the file-system facade yields further facades, which queue their own
 * calls the same way. A queued call returns before its work is finished, so the facade and the
 * memory its arguments point to must stay alive until `done` runs. Actions run on separate
 * threads, so a caller that needs order waits for one `done` before the next call. Unsupported
 * calls answer ENOSYS in place, and vioctl blocks for its result.
 */
#pragma once
// Asynchronous facades over synchronous files, file systems and directory
// streams, for code on OS threads outside the runtime. The layer serves them
// from the vCPU that called exportfs_init until exportfs_fini; operations
// issued while it is stopped wait in the ring until it serves again.

#include <condition_variable>
#include <mutex>

#include "keltan/fs/exportfs_base.h"
#include "keltan/fs/filesystem.h"

namespace keltan::fs {

// An action in flight holds a bare pointer to this facade and reads its fields when it runs, so
// deleting the facade with an operation outstanding leaves that action with a dangling `this`.
// Once `done` has been called the action does not touch the facade again, so the `done` of the
// last operation may delete it.
class ExportAsAsyncFile : public ExportBase, public IAsyncFile, public IAsyncFileXAttr {
public:
    // Owns `file`; `fs` is the facade that opened it, or null.
    ExportAsAsyncFile(IFile* file, IAsyncFileSystem* fs)
        : file_(file), xattr_(dynamic_cast<IFileXAttr*>(file)), fs_(fs) {}
    // On a keltan thread the file is deleted before the destructor returns. From a plain OS thread
    // the deletion is queued and runs after the facade is gone, or waits in the ring if the layer
    // is stopped. xattr_ points into the same object, so it must not be deleted as well.
    ~ExportAsAsyncFile() override { safe_delete(file_); }

    void close(Done<int> done, uint64_t timeout) override;
    void read(void* buf, size_t count, Done<long> done, uint64_t timeout) override;
    void readv(const iovec* iov, int iovcnt, Done<long> done, uint64_t timeout) override;
    void readv_mutable(iovec* iov, int iovcnt, Done<long> done, uint64_t timeout) override;
    void write(const void* buf, size_t count, Done<long> done, uint64_t timeout) override;
    void writev(const iovec* iov, int iovcnt, Done<long> done, uint64_t timeout) override;
    void writev_mutable(iovec* iov, int iovcnt, Done<long> done, uint64_t timeout) override;
    // Answers in place from a stored pointer, without an action. The pointer is borrowed and is
    // valid only while the facade that opened this file lives.
    IAsyncFileSystem* filesystem() override { return fs_; }
    void pread(void* buf, size_t count, off_t offset, Done<long> done, uint64_t timeout) override;
    void preadv(const iovec* iov, int iovcnt, off_t offset, Done<long> done, uint64_t timeout) override;
    void preadv_mutable(iovec* iov, int iovcnt, off_t offset, Done<long> done, uint64_t timeout) override;
    void preadv2(const iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                 uint64_t timeout) override;
    void preadv2_mutable(iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                         uint64_t timeout) override;
    void pwrite(const void* buf, size_t count, off_t offset, Done<long> done, uint64_t timeout) override;
    void pwritev(const iovec* iov, int iovcnt, off_t offset, Done<long> done, uint64_t timeout) override;
    void pwritev_mutable(iovec* iov, int iovcnt, off_t offset, Done<long> done, uint64_t timeout) override;
    void pwritev2(const iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                  uint64_t timeout) override;
    void pwritev2_mutable(iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                          uint64_t timeout) override;
    void lseek(off_t offset, int whence, Done<long> done, uint64_t timeout) override;
    void fsync(Done<int> done, uint64_t timeout) override;
    void fdatasync(Done<int> done, uint64_t timeout) override;
    void fchmod(mode_t mode, Done<int> done, uint64_t timeout) override;
    void fchown(uid_t owner, gid_t group, Done<int> done, uint64_t timeout) override;
    void fstat(struct stat* buf, Done<int> done, uint64_t timeout) override;
    void ftruncate(off_t length, Done<int> done, uint64_t timeout) override;
    void sync_file_range(off_t offset, off_t nbytes, unsigned int flags, Done<int> done,
                         uint64_t timeout) override;
    void do_appendv(const iovec* iov, int iovcnt, off_t* offset, off_t* position, Done<long> done,
                    uint64_t timeout) override;
    void fallocate(int mode, off_t offset, off_t len, Done<int> done, uint64_t timeout) override;
    void trim(off_t offset, size_t len, Done<int> done, uint64_t timeout) override;
    void fiemap(::keltan::fs::fiemap* map, Done<int> done, uint64_t timeout) override;
    // For callers outside the serving vCPU: on it, the caller would wait for
    // an action that cannot run.
    int vioctl(int request, va_list args) override;
    void pread0c(off_t offset, size_t count, iovector* iov, Done<long> done, uint64_t timeout) override;
    void pwrite0c(off_t offset, iovector* iov, Done<long> done, uint64_t timeout) override;

    // The attribute calls go through xattr_; when it is null they answer ENOSYS before returning
    // and nothing is queued.
    void fgetxattr(const char* name, void* value, size_t size, Done<long> done, uint64_t timeout) override;
    void flistxattr(char* list, size_t size, Done<long> done, uint64_t timeout) override;
    void fsetxattr(const char* name, const void* value, size_t size, int flags, Done<int> done,
                   uint64_t timeout) override;
    void fremovexattr(const char* name, Done<int> done, uint64_t timeout) override;

    // Where vioctl's caller waits for its action.
    template <typename T>
    struct AsyncWaiter {
        // Guards done, result and error, which the serving thread writes and the waiting thread
        // reads.
        std::mutex mutex;
        // Locked as soon as the waiter is built, so it has to be declared after mutex. on_done
        // stays blocked until the wait releases the mutex, which means the wake-up cannot come
        // before the caller is waiting.
        std::unique_lock<std::mutex> lock{mutex};
        // Blocks the whole OS thread rather than one keltan thread, so a thread outside the
        // runtime can wait on it.
        std::condition_variable cond;
        // The wait's predicate: a spurious wake-up finds it false and goes back to waiting.
        bool done = false;
        T result{};
        // Stays 0 on success. errno is per OS thread, so the serving thread's value has to be
        // carried over in a field.
        int error = 0;

        int on_done(AsyncResult<T>* r);
    };

private:
    IFile* file_;
    // A second view of the object behind file_, looked up once in the constructor and not changed
    // afterwards; null means the file has no attribute support.
    IFileXAttr* xattr_;
    // Borrowed, not deleted here.
    IAsyncFileSystem* fs_;
};

// Files opened here carry a pointer back to this facade, but it keeps no list of them. It must
// therefore outlive any use of their filesystem(), and deleting it does not delete them. Directory
// facades carry no such pointer.
class ExportAsAsyncFS : public ExportBase, public IAsyncFileSystem, public IAsyncFileSystemXAttr {
public:
    // Owns `fs`.
    explicit ExportAsAsyncFS(IFileSystem* fs) : fs_(fs), xattr_(dynamic_cast<IFileSystemXAttr*>(fs)) {}
    // Follows the same two paths as the file facade: deleted directly on a keltan thread, queued
    // from any other.
    ~ExportAsAsyncFS() override { safe_delete(fs_); }

    // `done` receives a new file facade that is recorded nowhere else, so the receiver must keep
    // the pointer and delete it in the end. On failure it receives null, with errno in the result.
    void open(const char* path, int flags, Done<IAsyncFile*> done, uint64_t timeout) override;
    void open(const char* path, int flags, mode_t mode, Done<IAsyncFile*> done, uint64_t timeout) override;
    void creat(const char* path, mode_t mode, Done<IAsyncFile*> done, uint64_t timeout) override;
    void mkdir(const char* path, mode_t mode, Done<int> done, uint64_t timeout) override;
    void rmdir(const char* path, Done<int> done, uint64_t timeout) override;
    void symlink(const char* oldname, const char* newname, Done<int> done, uint64_t timeout) override;
    void readlink(const char* path, char* buf, size_t bufsiz, Done<long> done, uint64_t timeout) override;
    void link(const char* oldname, const char* newname, Done<int> done, uint64_t timeout) override;
    void rename(const char* oldname, const char* newname, Done<int> done, uint64_t timeout) override;
    void unlink(const char* path, Done<int> done, uint64_t timeout) override;
    void chmod(const char* path, mode_t mode, Done<int> done, uint64_t timeout) override;
    void chown(const char* path, uid_t owner, gid_t group, Done<int> done, uint64_t timeout) override;
    void lchown(const char* path, uid_t owner, gid_t group, Done<int> done, uint64_t timeout) override;
    void statfs(const char* path, struct statfs* buf, Done<int> done, uint64_t timeout) override;
    void statvfs(const char* path, struct statvfs* buf, Done<int> done, uint64_t timeout) override;
    void stat(const char* path, struct stat* buf, Done<int> done, uint64_t timeout) override;
    void lstat(const char* path, struct stat* buf, Done<int> done, uint64_t timeout) override;
    void access(const char* path, int mode, Done<int> done, uint64_t timeout) override;
    void truncate(const char* path, off_t length, Done<int> done, uint64_t timeout) override;
    void utime(const char* path, const struct utimbuf* times, Done<int> done, uint64_t timeout) override;
    void utimes(const char* path, const struct timeval* times, Done<int> done, uint64_t timeout) override;
    void lutimes(const char* path, const struct timeval* times, Done<int> done, uint64_t timeout) override;
    void mknod(const char* path, mode_t mode, dev_t dev, Done<int> done, uint64_t timeout) override;
    void syncfs(Done<int> done, uint64_t timeout) override;
    // Returns the wrapped object whatever the index, still owned by this facade. Calls made on it
    // directly are synchronous and bypass the ring.
    IFileSystem* get_underlay_object(int) override { return fs_; }
    // As with open, the directory facade given to `done` belongs to the receiver.
    void opendir(const char* path, Done<AsyncDIR*> done, uint64_t timeout) override;

    void getxattr(const char* path, const char* name, void* value, size_t size, Done<long> done,
                  uint64_t timeout) override;
    void lgetxattr(const char* path, const char* name, void* value, size_t size, Done<long> done,
                   uint64_t timeout) override;
    void listxattr(const char* path, char* list, size_t size, Done<long> done, uint64_t timeout) override;
    void llistxattr(const char* path, char* list, size_t size, Done<long> done, uint64_t timeout) override;
    void setxattr(const char* path, const char* name, const void* value, size_t size, int flags,
                  Done<int> done, uint64_t timeout) override;
    void lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags,
                   Done<int> done, uint64_t timeout) override;
    void removexattr(const char* path, const char* name, Done<int> done, uint64_t timeout) override;
    void lremovexattr(const char* path, const char* name, Done<int> done, uint64_t timeout) override;

private:
    // Wraps a file the wrapped file system opened; null stays null.
    IAsyncFile* wrap(IFile* file) { return file ? new ExportAsAsyncFile(file, this) : nullptr; }

    IFileSystem* fs_;
    // Another view of fs_, not owned separately; null makes the attribute calls answer ENOSYS.
    IFileSystemXAttr* xattr_;
};

// The calls share the one position of the wrapped stream, while each action runs on its own
// thread. A loop over entries should issue each step after the `done` of the one before, or steps
// may overlap.
class ExportAsAsyncDIR : public ExportBase, public AsyncDIR {
public:
    // Owns `dir`.
    explicit ExportAsAsyncDIR(DIR* dir) : dir_(dir) {}
    ~ExportAsAsyncDIR() override { safe_delete(dir_); }

    void closedir(Done<int> done, uint64_t timeout) override;
    void get(Done<dirent*> done, uint64_t timeout) override;
    void next(Done<int> done, uint64_t timeout) override;
    // With no value to test, a void operation reports error 0 whatever the wrapped call did to
    // errno.
    void rewinddir(Done<void> done, uint64_t timeout) override;
    void seekdir(long loc, Done<void> done, uint64_t timeout) override;
    void telldir(Done<long> done, uint64_t timeout) override;

private:
    DIR* dir_;
};

}  // namespace keltan::fs

extern "C" {

// Starts the layer on the calling vCPU, with a pool of handler threads of
// that capacity (0: a new thread per action); 0, or -1 with errno.
int exportfs_init(unsigned int pool_capacity);
// Stops the layer and performs what was sent after the stop; 0, or -1 with errno.
int exportfs_fini();

// New facades that own the object given (not null); the caller owns the facade.
keltan::fs::IAsyncFile* export_as_async_file(keltan::fs::IFile* file);
keltan::fs::IAsyncFileSystem* export_as_async_fs(keltan::fs::IFileSystem* fs);
keltan::fs::AsyncDIR* export_as_async_dir(keltan::fs::DIR* dir);

}  // extern "C"
