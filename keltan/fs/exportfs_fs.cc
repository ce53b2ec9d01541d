// The asynchronous file-system and directory-stream facades: each operation
// becomes an action that calls the wrapped object on the serving vCPU.

#include "keltan/fs/exportfs.h"

namespace keltan::fs {

// The path is kept as a pointer and read when the action runs, so the string must live until
// `done`; this holds for every path and name in this file. For a missing file, the wrapped open
// returns null with ENOENT, wrap passes the null on, and `done` gets a null facade with error
// ENOENT.
void ExportAsAsyncFS::open(const char* path, int flags, Done<IAsyncFile*> done, uint64_t) {
    send_action(this, 64, done, [=, this] { return wrap(fs_->open(path, flags)); });
}

// Separate from the overload above so that the wrapped open receives a mode only when the caller
// gave one. Both report id 64, so a callback cannot tell them apart by id.
void ExportAsAsyncFS::open(const char* path, int flags, mode_t mode, Done<IAsyncFile*> done, uint64_t) {
    send_action(this, 64, done, [=, this] { return wrap(fs_->open(path, flags, mode)); });
}

// The new file is wrapped on the serving vCPU, as in open, and its facade belongs to whoever
// receives it in `done`.
void ExportAsAsyncFS::creat(const char* path, mode_t mode, Done<IAsyncFile*> done, uint64_t) {
    send_action(this, 65, done, [=, this] { return wrap(fs_->creat(path, mode)); });
}

void ExportAsAsyncFS::mkdir(const char* path, mode_t mode, Done<int> done, uint64_t) {
    send_action(this, 66, done, [=, this] { return fs_->mkdir(path, mode); });
}

void ExportAsAsyncFS::rmdir(const char* path, Done<int> done, uint64_t) {
    send_action(this, 67, done, [=, this] { return fs_->rmdir(path); });
}

// Both strings must stay valid until `done`, as in link and rename.
void ExportAsAsyncFS::symlink(const char* oldname, const char* newname, Done<int> done, uint64_t) {
    send_action(this, 68, done, [=, this] { return fs_->symlink(oldname, newname); });
}

// The value is the number of bytes put in buf. Following the system call, a caller should use that
// length and not expect a terminating zero.
void ExportAsAsyncFS::readlink(const char* path, char* buf, size_t bufsiz, Done<long> done, uint64_t) {
    send_action(this, 69, done, [=, this] { return fs_->readlink(path, buf, bufsiz); });
}

void ExportAsAsyncFS::link(const char* oldname, const char* newname, Done<int> done, uint64_t) {
    send_action(this, 70, done, [=, this] { return fs_->link(oldname, newname); });
}

// Does not wait for operations already issued on either path; a caller that depends on them must
// see their `done` first.
void ExportAsAsyncFS::rename(const char* oldname, const char* newname, Done<int> done, uint64_t) {
    send_action(this, 71, done, [=, this] { return fs_->rename(oldname, newname); });
}

void ExportAsAsyncFS::unlink(const char* path, Done<int> done, uint64_t) {
    send_action(this, 72, done, [=, this] { return fs_->unlink(path); });
}

void ExportAsAsyncFS::chmod(const char* path, mode_t mode, Done<int> done, uint64_t) {
    send_action(this, 73, done, [=, this] { return fs_->chmod(path, mode); });
}

void ExportAsAsyncFS::chown(const char* path, uid_t owner, gid_t group, Done<int> done, uint64_t) {
    send_action(this, 74, done, [=, this] { return fs_->chown(path, owner, group); });
}

void ExportAsAsyncFS::lchown(const char* path, uid_t owner, gid_t group, Done<int> done, uint64_t) {
    send_action(this, 75, done, [=, this] { return fs_->lchown(path, owner, group); });
}

// The wrapped call fills the caller's structure directly, so buf must outlive the action and
// should be read only after a successful `done`. The same goes for statvfs, stat and lstat.
void ExportAsAsyncFS::statfs(const char* path, struct statfs* buf, Done<int> done, uint64_t) {
    send_action(this, 76, done, [=, this] { return fs_->statfs(path, buf); });
}

void ExportAsAsyncFS::statvfs(const char* path, struct statvfs* buf, Done<int> done, uint64_t) {
    send_action(this, 77, done, [=, this] { return fs_->statvfs(path, buf); });
}

void ExportAsAsyncFS::stat(const char* path, struct stat* buf, Done<int> done, uint64_t) {
    send_action(this, 78, done, [=, this] { return fs_->stat(path, buf); });
}

void ExportAsAsyncFS::lstat(const char* path, struct stat* buf, Done<int> done, uint64_t) {
    send_action(this, 79, done, [=, this] { return fs_->lstat(path, buf); });
}

// A refusal arrives like any failure, for example value -1 with error EACCES. The answer describes
// the moment the action ran, not the moment of the call.
void ExportAsAsyncFS::access(const char* path, int mode, Done<int> done, uint64_t) {
    send_action(this, 80, done, [=, this] { return fs_->access(path, mode); });
}

void ExportAsAsyncFS::truncate(const char* path, off_t length, Done<int> done, uint64_t) {
    send_action(this, 81, done, [=, this] { return fs_->truncate(path, length); });
}

// The times are read through the pointer when the action runs, so a local structure must not go
// out of scope before `done`. A null pointer is handed to the wrapped call unchanged. utimes and
// lutimes treat theirs the same way.
void ExportAsAsyncFS::utime(const char* path, const struct utimbuf* times, Done<int> done, uint64_t) {
    send_action(this, 84, done, [=, this] { return fs_->utime(path, times); });
}

void ExportAsAsyncFS::utimes(const char* path, const struct timeval* times, Done<int> done, uint64_t) {
    send_action(this, 85, done, [=, this] { return fs_->utimes(path, times); });
}

void ExportAsAsyncFS::lutimes(const char* path, const struct timeval* times, Done<int> done, uint64_t) {
    send_action(this, 86, done, [=, this] { return fs_->lutimes(path, times); });
}

void ExportAsAsyncFS::mknod(const char* path, mode_t mode, dev_t dev, Done<int> done, uint64_t) {
    send_action(this, 87, done, [=, this] { return fs_->mknod(path, mode, dev); });
}

// Writes still waiting for their `done` may be performed after this one, so finish them first if
// they have to be covered.
void ExportAsAsyncFS::syncfs(Done<int> done, uint64_t) {
    send_action(this, 82, done, [this] { return fs_->syncfs(); });
}

// Like open, but the facade it makes has no pointer back to this file system.
void ExportAsAsyncFS::opendir(const char* path, Done<AsyncDIR*> done, uint64_t) {
    send_action(this, 83, done, [=, this]() -> AsyncDIR* {
        DIR* dir = fs_->opendir(path);
        // On null nothing runs between the wrapped opendir and the reading of errno, so the error
        // in the result is the one opendir left.
        return dir ? new ExportAsAsyncDIR(dir) : nullptr;
    });
}

// The value is written straight into the caller's buffer, which must live until `done`; a
// successful call reports its non-negative result as the value.
void ExportAsAsyncFS::getxattr(const char* path, const char* name, void* value, size_t size, Done<long> done,
                               uint64_t) {
    // Decided on the calling thread: without attribute support `done` runs before this returns,
    // and nothing enters the ring. A caller must be ready for `done` in either place.
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 90, done, [=, this] { return xattr_->getxattr(path, name, value, size); });
}

// Differs from getxattr only in the wrapped method and the id, 91 instead of 90; how links are
// treated is up to the wrapped object.
void ExportAsAsyncFS::lgetxattr(const char* path, const char* name, void* value, size_t size, Done<long> done,
                                uint64_t) {
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 91, done, [=, this] { return xattr_->lgetxattr(path, name, value, size); });
}

// list is filled during the action, so its contents mean nothing before `done` reports success.
void ExportAsAsyncFS::listxattr(const char* path, char* list, size_t size, Done<long> done, uint64_t) {
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 92, done, [=, this] { return xattr_->listxattr(path, list, size); });
}

void ExportAsAsyncFS::llistxattr(const char* path, char* list, size_t size, Done<long> done, uint64_t) {
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 93, done, [=, this] { return xattr_->llistxattr(path, list, size); });
}

// The attribute's bytes are not copied at the call: value has to stay unchanged as well as valid
// until `done`.
void ExportAsAsyncFS::setxattr(const char* path, const char* name, const void* value, size_t size, int flags,
                               Done<int> done, uint64_t) {
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 94, done, [=, this] { return xattr_->setxattr(path, name, value, size, flags); });
}

void ExportAsAsyncFS::lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags,
                                Done<int> done, uint64_t) {
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 95, done, [=, this] { return xattr_->lsetxattr(path, name, value, size, flags); });
}

// Both path and name must remain valid until `done`, even though no data buffer is involved.
void ExportAsAsyncFS::removexattr(const char* path, const char* name, Done<int> done, uint64_t) {
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 96, done, [=, this] { return xattr_->removexattr(path, name); });
}

void ExportAsAsyncFS::lremovexattr(const char* path, const char* name, Done<int> done, uint64_t) {
    if (!xattr_) return answer_at_once(this, done);
    send_action(this, 97, done, [=, this] { return xattr_->lremovexattr(path, name); });
}

// Closes the stream but leaves dir_ set; the wrapped object is released when the facade is
// deleted.
void ExportAsAsyncDIR::closedir(Done<int> done, uint64_t) {
    send_action(this, 128, done, [this] { return dir_->closedir(); });
}

// The entry pointer is handed on without a copy, so use it inside `done`, before another operation
// can change what it points to. A null entry counts as a failure, and error then holds whatever
// errno was after the call.
void ExportAsAsyncDIR::get(Done<dirent*> done, uint64_t) {
    send_action(this, 129, done, [this] { return dir_->get(); });
}

// A negative value is a failure; zero and positive values pass through unchanged with error 0.
void ExportAsAsyncDIR::next(Done<int> done, uint64_t) {
    send_action(this, 130, done, [this] { return dir_->next(); });
}

// The lambda returns nothing, so perform_helper takes its void branch: `done` signals completion,
// not success.
void ExportAsAsyncDIR::rewinddir(Done<void> done, uint64_t) {
    send_action(this, 131, done, [this] { dir_->rewinddir(); });
}

// loc is copied by value, so no caller memory is involved. Wait for `done` before calling get, or
// it may still see the old position.
void ExportAsAsyncDIR::seekdir(long loc, Done<void> done, uint64_t) {
    send_action(this, 132, done, [=, this] { dir_->seekdir(loc); });
}

// The value can be given back to seekdir: if `done` receives 7, seekdir(7) asks the wrapped stream
// for that position. A negative value would be reported as a failure.
void ExportAsAsyncDIR::telldir(Done<long> done, uint64_t) {
    send_action(this, 133, done, [this] { return dir_->telldir(); });
}

}  // namespace keltan::fs
