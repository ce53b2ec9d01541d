#pragma once
// An open file of the object-store mode. The handle owns one reader and, when
// opened for writing, one writer, and runs the locking protocol between them:
// reads and pins hold the inode's lock shared, writes and flushes hold it
// exclusive; a reader may finish outside the lock, and both sides may ask for
// the file's current path and try again. It also names itself on the inode
// (dirty_fh) while it holds unflushed writes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "src/fs/ifile_handle_fusell.h"
#include "src/fs/read/zel_reader.h"
#include "src/fs/write/zel_writer.h"

namespace ZelFileSystem {

class ZelFs;
class FileInode;

class ZelFileHandle : public IFileHandleFuseLL {
public:
    // A null reader stops the process; a null writer means read-only.
    ZelFileHandle(ZelFs* fs, FileInode* inode, std::unique_ptr<IReader> reader, std::unique_ptr<IWriter> writer);

    int open() override;
    // The writer's final flush result; -EBADF the second time. Called with
    // the inode locked for writing.
    int close() override;
    void release() override;
    // In place of the close and release that never come once the mount has
    // ended: nothing is stored, an upload under way is aborted, and the
    // handle is freed. With no request running.
    void abandon();
    int fsync() override { return fdatasync(); }
    int fdatasync() override;
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pin(off_t offset, size_t count, PinnedRange* out) override;
    void unpin(off_t offset, size_t count) override;
    ssize_t write_buf(fuse_bufvec* bufvec, off_t offset) override;
    // Object-store files are truncated by the file system, through a writer.
    int ftruncate(off_t) override { return -EOPNOTSUPP; }
    int fallocate(off_t, off_t) override { return -EOPNOTSUPP; }
    FileInode* get_inode() override { return inode_; }

    IReader* reader() const { return reader_.get(); }
    IWriter* writer() const { return writer_.get(); }

private:
    // Destruction goes through release(): the writer first, then the reader.
    ~ZelFileHandle() override;

    // Whether this file system's write mode keeps dirty_fh on the inode.
    bool tracks_dirty_fh() const;
    // Names this handle as the holder of the file's unflushed writes when its
    // writer is dirty and nobody is named yet. Inode locked for writing.
    void claim_dirty_fh();
    ssize_t do_write(size_t count, off_t offset, const void* buf, fuse_bufvec* bufvec);
    // A read of a file with unflushed streaming writes, through this handle
    // or another: logged, -EBUSY.
    bool refuse_dirty_read(size_t count, off_t offset);
    // pread_rlocked under the shared lock, or -EBUSY.
    ssize_t pread_under_lock(void* buf, size_t count, off_t offset);
    // Runs one read (or pin) of the reader; when it finds the object gone or
    // replaced, the reader takes the file's current path and attributes, and
    // the read runs once more if that changed the version it reads. A second
    // such answer is -ENOENT or -EIO.
    template <typename Attempt>
    ssize_t in_current_version(Attempt attempt);
    // After the file's object moved, the reader takes its current path.
    void follow_moves();

    ZelFs* fs_;
    FileInode* inode_;
    bool closed_ = false;
    std::atomic<int64_t> refcnt_{1};
    // The file's path_generation the reader's path belongs to.
    std::atomic<uint32_t> path_generation_;
    std::unique_ptr<IReader> reader_;
    std::unique_ptr<IWriter> writer_;
};

// A new handle for an open of `path` with the open flags `flags`, owned by
// the caller, who opens it next.
IFileHandleFuseLL* create_zel_file_handle(ZelFs* fs, std::string_view path, FileInode* inode, int flags);

}  // namespace ZelFileSystem
