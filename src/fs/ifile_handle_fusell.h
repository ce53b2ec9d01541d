#pragma once
// An open file as the file system sees it: the kernel's file handle points at
// one of these from open (or create) to release. Results are 0 or a byte
// count, or a negative errno, unless an operation says otherwise.

#include <sys/types.h>

#include <cstddef>

#include "src/fs/pinned_range.h"

struct fuse_bufvec;

namespace ZelFileSystem {
class FileInode;
}

class IFileHandleFuseLL {
public:
    // Makes the handle usable. A handle whose open failed is only released.
    virtual int open() = 0;
    // Flushes what the handle holds and closes its reader and writer; the
    // first error. A second close may answer -EBADF.
    virtual int close() = 0;
    // Drops the open file's reference; the handle frees itself with its last.
    virtual void release() = 0;
    // Both upload the handle's pending writes; 0 when there are none.
    virtual int fsync() = 0;
    virtual int fdatasync() = 0;
    // Bytes read, 0 at end of file.
    virtual ssize_t pread(void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t pwrite(const void* buf, size_t count, off_t offset) = 0;
    // A positive result: that many bytes at `offset` stay where `out` points,
    // and the handle holds one more reference, until unpin(offset, result). 0
    // or a negative result pins nothing (-1 with errno ENOSYS: pinning not offered).
    virtual ssize_t pin(off_t offset, size_t count, ZelFileSystem::PinnedRange* out) = 0;
    virtual void unpin(off_t offset, size_t count) = 0;
    // Writes every buffer of the vector.
    virtual ssize_t write_buf(fuse_bufvec* bufvec, off_t offset) = 0;
    virtual int ftruncate(off_t size) = 0;
    virtual int fallocate(off_t offset, off_t length) = 0;
    virtual ZelFileSystem::FileInode* get_inode() = 0;

    // Owners end a handle with release(), not by deleting it.
    virtual ~IFileHandleFuseLL() = default;
};
