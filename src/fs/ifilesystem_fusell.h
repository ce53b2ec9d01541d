#pragma once
// What the FUSE bridge asks of a file system. Every operation returns 0 or a
// negative errno unless it says otherwise. A file handle (fh) is the opaque
// word that open, create or opendir hands out; the bridge gives it back in
// every later call on that open file or directory.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "keltan/common/object.h"

struct fuse_bufvec;
struct fuse_file_info;
struct fuse_session;

class IFileSystemFuseLL {
public:
    // Hands read data, the pieces in file order, to the kernel; valid only
    // during the read call.
    using ReadReply = TempDelegate<void, const iovec*, int>;
    // Adds one directory entry to the reply: 0, or -ENOSPC when it does not
    // fit (nothing is added then). next_off is where a later readdir resumes.
    using DirentFiller = int (*)(void* ctx, uint64_t ino, const char* name, const struct stat* attr,
                                 off_t next_off);
    // Non-zero when the request was interrupted.
    using InterruptProbe = int (*)(void* ctx);

    virtual ~IFileSystemFuseLL() = default;

    virtual int lookup(uint64_t parent, std::string_view name, uint64_t* ino, struct stat* attr) = 0;
    virtual int forget(uint64_t ino, uint64_t nlookup) = 0;
    virtual int getattr(uint64_t ino, struct stat* attr) = 0;
    // to_set is the kernel's mask of fields; attr holds the result afterwards.
    virtual int setattr(uint64_t ino, struct stat* attr, int to_set, fuse_file_info* fi, uid_t uid,
                        gid_t gid) = 0;
    virtual int statfs(struct statvfs* st) = 0;
    virtual int rename(uint64_t parent, std::string_view name, uint64_t newparent,
                       std::string_view newname, unsigned int flags) = 0;
    virtual int unlink(uint64_t parent, std::string_view name, uid_t uid, gid_t gid) = 0;
    virtual int open(uint64_t ino, int flags, uint64_t* fh, bool* keep_cache) = 0;
    virtual int creat(uint64_t parent, std::string_view name, int flags, mode_t mode, uid_t uid,
                      gid_t gid, mode_t umask, uint64_t* ino, struct stat* attr, uint64_t* fh) = 0;
    // On success calls reply exactly once before returning the byte count;
    // on failure returns a negative errno without calling it.
    virtual ssize_t read(uint64_t ino, uint64_t fh, size_t size, off_t off, ReadReply reply) = 0;
    // Bytes written.
    virtual ssize_t write(uint64_t ino, uint64_t fh, const char* buf, size_t size, off_t off) = 0;
    virtual ssize_t write_buf(uint64_t ino, uint64_t fh, fuse_bufvec* bufv, off_t off) = 0;
    virtual int fsync(uint64_t ino, uint64_t fh, bool datasync) = 0;
    virtual int flush(uint64_t ino, uint64_t fh) = 0;
    virtual int release(uint64_t ino, uint64_t fh) = 0;
    // Stores the directory handle in fi->fh and may set its reply flags.
    virtual int opendir(uint64_t ino, fuse_file_info* fi) = 0;
    // Fills entries from `off` on; -ENOSPC from the filler ends the call and
    // is returned.
    virtual int readdir(uint64_t ino, off_t off, uint64_t fh, DirentFiller filler, void* filler_ctx,
                        InterruptProbe interrupted, bool plus, void* interrupted_ctx) = 0;
    virtual int releasedir(uint64_t ino, uint64_t fh) = 0;
    virtual int mkdir(uint64_t parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid,
                      mode_t umask, uint64_t* ino, struct stat* attr) = 0;
    virtual int rmdir(uint64_t parent, std::string_view name) = 0;
    virtual int symlink(uint64_t parent, std::string_view name, std::string_view target, uid_t uid,
                        gid_t gid, uint64_t* ino, struct stat* attr) = 0;
    // The target's length (no terminator is written), at most size.
    virtual int readlink(uint64_t ino, char* buf, size_t size) = 0;

    // Optional operations: a file system that keeps these answers -ENOSYS.
    virtual int mknod(uint64_t /*parent*/, std::string_view /*name*/, mode_t /*mode*/,
                      uid_t /*uid*/, gid_t /*gid*/, uint64_t* /*ino*/, struct stat* /*attr*/) {
        return -ENOSYS;
    }
    virtual int access(uint64_t /*ino*/, int /*mask*/, uid_t /*uid*/, gid_t /*gid*/) {
        return -ENOSYS;
    }
    virtual int fallocate(uint64_t /*ino*/, off_t /*off*/, off_t /*len*/, uint64_t /*fh*/) {
        return -ENOSYS;
    }
    virtual int flock(uint64_t /*ino*/, uint64_t /*fh*/, int /*op*/, uint64_t /*lock_owner*/) {
        return -ENOSYS;
    }
    virtual int setxattr(uint64_t /*ino*/, std::string_view /*name*/, const char* /*value*/,
                         size_t /*size*/, int /*flags*/) {
        return -ENOSYS;
    }
    // The value's length; with size 0 (and no buffer) only the length.
    virtual int getxattr(uint64_t /*ino*/, std::string_view /*name*/, char* /*buf*/,
                         size_t /*size*/) {
        return -ENOSYS;
    }
    // The list's length; with size 0 (and no buffer) only the length.
    virtual int listxattr(uint64_t /*ino*/, char* /*buf*/, size_t /*size*/) { return -ENOSYS; }
    virtual int removexattr(uint64_t /*ino*/, std::string_view /*name*/) { return -ENOSYS; }

    // The read-ahead the kernel applies to the mount's files, in bytes, once
    // the mount has raised it; 0 while it is the kernel's default. One
    // sequential reader's requests arrive up to that far apart, in any order
    // across the workers.
    std::atomic<uint64_t> kernel_read_ahead{0};

    // The mounted session, set just before the session loop starts and
    // withdrawn before the session is destroyed; null otherwise. Kernel
    // notifications hold session_mutex while they use it, so a withdrawal
    // waits for the one in progress and none starts afterwards.
    fuse_session* session = nullptr;
    std::mutex session_mutex;
    void set_session(fuse_session* s) {
        std::lock_guard lock(session_mutex);
        session = s;
    }
};
