#pragma once
// An open file of an HDFS-endpoint mount: SDK streams driven in place, a
// writer for a file opened for writing and a reader for one opened for
// reading. Each stream's position is kept here, so that sequential reads
// and writes never seek. No cache and no upload buffers.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/fs/ifile_handle_fusell.h"

namespace ZelFileSystem {

class FileInode;
class RawObjHandle;
class ZelFs;

class HdfsFileHandle : public IFileHandleFuseLL {
public:
    // path: the file's path as the file system names it ("/" first); mode:
    // its permission bits, for a stream that creates the file. No store call.
    HdfsFileHandle(ZelFs* fs, std::string_view path, FileInode* inode, int flags, unsigned mode);
    ~HdfsFileHandle() override;
    HdfsFileHandle(const HdfsFileHandle&) = delete;
    HdfsFileHandle& operator=(const HdfsFileHandle&) = delete;

    int open() override;
    // Closes both streams, ends the handle's dirty state and releases a
    // flock taken through it; the first error of the writer's close.
    int close() override;
    void release() override;
    int fsync() override { return fdatasync(); }
    int fdatasync() override;
    // A descriptor's close: closes the writer stream, whose close is where
    // the store tells whether the writes landed; the first error. The next
    // write opens the stream again.
    int end_writes();
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    // Not offered: reads go through pread.
    ssize_t pin(off_t offset, size_t count, PinnedRange* out) override;
    void unpin(off_t, size_t) override {}
    ssize_t write_buf(fuse_bufvec* bufvec, off_t offset) override;
    int ftruncate(off_t size) override;
    int fallocate(off_t offset, off_t length) override;
    FileInode* get_inode() override { return inode_; }

    // The file's current path: the core passes the path of the reference it
    // holds before close, ftruncate and fallocate, so that a file renamed
    // while open is named by its new path.
    void set_path(std::string_view path);
    // Whether a whole-file lock is held through this handle, and its owner;
    // close releases a held one. Set by the core's flock.
    void set_flock(bool held, uint64_t owner);
    bool flock_held() const { return lock_held_; }

private:
    int open_streams(int flags);
    int open_writer(int flags);
    // Whether the handle writes: it has a writer stream, or a descriptor's
    // close closed it and the next write opens it again.
    bool writes_now() const { return writer_ || writes_ended_; }
    // The writer stream, opened again when a descriptor's close closed it;
    // -EBADF when the handle has none otherwise.
    int reopen_writer();
    // Closes both streams with the dirty bookkeeping; the lock stays.
    int close_streams();
    int close_writer();
    int seek_writer_to_offset(off_t offset);
    void finalize_write(size_t count);
    // The larger of the writer position and the inode's size.
    int64_t current_size() const;
    std::string path() const;

    ZelFs* fs_;
    FileInode* inode_;
    mutable std::mutex path_mutex_;  // path_ changes under shared inode locks too
    std::string path_;
    const int flags_;
    const bool writes_;  // opened with a writer stream
    const unsigned mode_;
    std::mutex reader_mutex_;
    std::unique_ptr<RawObjHandle> reader_;
    std::unique_ptr<RawObjHandle> writer_;
    bool closed_ = false;
    bool dirty_ = false;
    bool writes_ended_ = false;  // a descriptor's close closed the writer
    bool lock_held_ = false;
    uint64_t lock_owner_ = 0;
    // Where each stream stands; -1 after a failure left it unknown, so that
    // the next request seeks first.
    int64_t reader_pos_ = 0;
    int64_t writer_pos_ = 0;
};

}  // namespace ZelFileSystem
