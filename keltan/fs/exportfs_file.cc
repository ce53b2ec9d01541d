// The asynchronous file facade: each operation becomes an action that calls
// the wrapped file on the serving vCPU.

#include "keltan/fs/exportfs.h"

namespace keltan::fs {

// Closing does not delete the wrapped object or clear file_: the destructor still has to run to
// release it, and an operation sent later would still be passed to the closed file.
void ExportAsAsyncFile::close(Done<int> done, uint64_t) {
    send_action(this, 12, done, [this] { return file_->close(); });
}

// The lambda copies the pointer, not the memory, so buf must stay valid until `done`. If 100 bytes
// remain and count is 4096, a wrapped read that returns 100 gives value 100 and error 0. A return
// of 0 is not a failure either; only a negative value makes the result carry errno.
void ExportAsAsyncFile::read(void* buf, size_t count, Done<long> done, uint64_t) {
    send_action(this, 1, done, [=, this] { return file_->read(buf, count); });
}

// The iovec array is read when the action runs, so the array itself, not just the buffers it
// lists, must outlive the call.
void ExportAsAsyncFile::readv(const iovec* iov, int iovcnt, Done<long> done, uint64_t) {
    send_action(this, 2, done, [=, this] { return file_->readv(iov, iovcnt); });
}

// Goes through readv, so the wrapped file's own readv_mutable is not called and the result carries
// readv's id, 2. The other _mutable forms work alike.
void ExportAsAsyncFile::readv_mutable(iovec* iov, int iovcnt, Done<long> done, uint64_t timeout) {
    readv(iov, iovcnt, done, timeout);
}

// The bytes are taken from buf when the action runs; changing them before `done` may change what
// is written.
void ExportAsAsyncFile::write(const void* buf, size_t count, Done<long> done, uint64_t) {
    send_action(this, 3, done, [=, this] { return file_->write(buf, count); });
}

void ExportAsAsyncFile::writev(const iovec* iov, int iovcnt, Done<long> done, uint64_t) {
    send_action(this, 4, done, [=, this] { return file_->writev(iov, iovcnt); });
}

void ExportAsAsyncFile::writev_mutable(iovec* iov, int iovcnt, Done<long> done, uint64_t timeout) {
    writev(iov, iovcnt, done, timeout);
}

// Carries its own offset, so unlike read it does not depend on where earlier operations left the
// file position.
void ExportAsAsyncFile::pread(void* buf, size_t count, off_t offset, Done<long> done, uint64_t) {
    send_action(this, 5, done, [=, this] { return file_->pread(buf, count, offset); });
}

void ExportAsAsyncFile::preadv(const iovec* iov, int iovcnt, off_t offset, Done<long> done, uint64_t) {
    send_action(this, 6, done, [=, this] { return file_->preadv(iov, iovcnt, offset); });
}

void ExportAsAsyncFile::preadv_mutable(iovec* iov, int iovcnt, off_t offset, Done<long> done,
                                       uint64_t timeout) {
    preadv(iov, iovcnt, offset, done, timeout);
}

// The flags reach the wrapped preadv2, but IFile's default version drops them and calls preadv;
// they matter only for a file that overrides it. pwritev2 behaves the same way.
void ExportAsAsyncFile::preadv2(const iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                                uint64_t) {
    send_action(this, 25, done, [=, this] { return file_->preadv2(iov, iovcnt, offset, flags); });
}

void ExportAsAsyncFile::preadv2_mutable(iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                                        uint64_t timeout) {
    preadv2(iov, iovcnt, offset, flags, done, timeout);
}

void ExportAsAsyncFile::pwrite(const void* buf, size_t count, off_t offset, Done<long> done, uint64_t) {
    send_action(this, 7, done, [=, this] { return file_->pwrite(buf, count, offset); });
}

void ExportAsAsyncFile::pwritev(const iovec* iov, int iovcnt, off_t offset, Done<long> done, uint64_t) {
    send_action(this, 8, done, [=, this] { return file_->pwritev(iov, iovcnt, offset); });
}

void ExportAsAsyncFile::pwritev_mutable(iovec* iov, int iovcnt, off_t offset, Done<long> done,
                                        uint64_t timeout) {
    pwritev(iov, iovcnt, offset, done, timeout);
}

void ExportAsAsyncFile::pwritev2(const iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                                 uint64_t) {
    send_action(this, 26, done, [=, this] { return file_->pwritev2(iov, iovcnt, offset, flags); });
}

void ExportAsAsyncFile::pwritev2_mutable(iovec* iov, int iovcnt, off_t offset, int flags, Done<long> done,
                                         uint64_t timeout) {
    pwritev2(iov, iovcnt, offset, flags, done, timeout);
}

// Moves the position that read and write use, so wait for this `done` before issuing them. The new
// offset is the value: seeking to the end of a 4096-byte file gives 4096 with error 0.
void ExportAsAsyncFile::lseek(off_t offset, int whence, Done<long> done, uint64_t) {
    send_action(this, 9, done, [=, this] { return file_->lseek(offset, whence); });
}

// Counts on earlier writes being finished: a write whose `done` has not run yet may still be
// performed after this sync.
void ExportAsAsyncFile::fsync(Done<int> done, uint64_t) {
    send_action(this, 10, done, [this] { return file_->fsync(); });
}

void ExportAsAsyncFile::fdatasync(Done<int> done, uint64_t) {
    send_action(this, 11, done, [this] { return file_->fdatasync(); });
}

void ExportAsAsyncFile::fchmod(mode_t mode, Done<int> done, uint64_t) {
    send_action(this, 13, done, [=, this] { return file_->fchmod(mode); });
}

void ExportAsAsyncFile::fchown(uid_t owner, gid_t group, Done<int> done, uint64_t) {
    send_action(this, 14, done, [=, this] { return file_->fchown(owner, group); });
}

void ExportAsAsyncFile::fstat(struct stat* buf, Done<int> done, uint64_t) {
    send_action(this, 15, done, [=, this] { return file_->fstat(buf); });
}

void ExportAsAsyncFile::ftruncate(off_t length, Done<int> done, uint64_t) {
    send_action(this, 16, done, [=, this] { return file_->ftruncate(length); });
}

// `done` runs on the calling thread, before this function returns, so the caller must not hold a
// lock that `done` takes. The same applies to the other operations here that answer at once.
void ExportAsAsyncFile::sync_file_range(off_t, off_t, unsigned int, Done<int> done, uint64_t) {
    answer_at_once(this, done);
}

// offset and position are passed on as pointers, so both variables must live until `done`, like
// the iovec array.
void ExportAsAsyncFile::do_appendv(const iovec* iov, int iovcnt, off_t* offset, off_t* position,
                                   Done<long> done, uint64_t) {
    send_action(this, 21, done, [=, this] { return file_->do_appendv(iov, iovcnt, offset, position); });
}

// A file without its own fallocate also yields ENOSYS, but through the ring: the result has id 19
// and `done` runs on the serving vCPU.
void ExportAsAsyncFile::fallocate(int mode, off_t offset, off_t len, Done<int> done, uint64_t) {
    send_action(this, 19, done, [=, this] { return file_->fallocate(mode, offset, len); });
}

void ExportAsAsyncFile::trim(off_t, size_t, Done<int> done, uint64_t) {
    answer_at_once(this, done);
}

void ExportAsAsyncFile::fiemap(::keltan::fs::fiemap*, Done<int> done, uint64_t) {
    answer_at_once(this, done);
}

void ExportAsAsyncFile::pread0c(off_t, size_t, iovector*, Done<long> done, uint64_t) {
    answer_at_once(this, done);
}

void ExportAsAsyncFile::pwrite0c(off_t, iovector*, Done<long> done, uint64_t) {
    answer_at_once(this, done);
}

void ExportAsAsyncFile::fgetxattr(const char* name, void* value, size_t size, Done<long> done, uint64_t) {
    // Tested on the calling thread; xattr_ is fixed at construction, so the action will find the
    // same pointer.
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 30, done, [=, this] { return xattr_->fgetxattr(name, value, size); });
}

void ExportAsAsyncFile::flistxattr(char* list, size_t size, Done<long> done, uint64_t) {
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 31, done, [=, this] { return xattr_->flistxattr(list, size); });
}

void ExportAsAsyncFile::fsetxattr(const char* name, const void* value, size_t size, int flags, Done<int> done,
                                  uint64_t) {
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 32, done, [=, this] { return xattr_->fsetxattr(name, value, size, flags); });
}

void ExportAsAsyncFile::fremovexattr(const char* name, Done<int> done, uint64_t) {
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 33, done, [=, this] { return xattr_->fremovexattr(name); });
}

// Defined in this source file rather than the header, so a waiter for another result type can have
// its on_done instantiated only here.
template <typename T>
int ExportAsAsyncFile::AsyncWaiter<T>::on_done(AsyncResult<T>* r) {
    std::lock_guard<std::mutex> guard(mutex);
    result = r->value;
    error = r->error;
    done = true;
    // Signalled with the mutex still held: vioctl cannot wake, return and destroy the waiter on
    // its stack while notify_all is using cond.
    cond.notify_all();
    // A negative return would be logged as an error by notify.
    return 0;
}

// Makes the asynchronous path look synchronous. If the wrapped vioctl returns -1 with ENOSYS, the
// action stores both in its result, on_done copies them into the waiter, and the caller gets -1
// with its own errno set to ENOSYS.
int ExportAsAsyncFile::vioctl(int request, va_list args) {
    AsyncWaiter<int> waiter;
    // A va_list parameter is a pointer to the caller's list, which stays
    // valid: the caller waits here until the wrapped call has consumed it.
    send_action(this, 22, Done<int>::make<&AsyncWaiter<int>::on_done>(&waiter),
                [=, this] { return file_->vioctl(request, args); });
    // Releases the mutex while sleeping, which is what lets on_done in, and holds it again on
    // return, so the fields can be read below.
    waiter.cond.wait(waiter.lock, [&] { return waiter.done; });
    // On success error is 0 and the caller's errno is left as it was.
    if (waiter.error != 0) errno = waiter.error;
    return waiter.result;
}

}  // namespace keltan::fs
