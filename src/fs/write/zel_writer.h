#pragma once
// The writer behind an object-store file handle opened for writing. It keeps
// the handle's writes until they can be stored and turns them into store
// requests. ZelWriter holds what every writer shares, including the dirty
// state that ties a writer to its inode and to the file system's set of
// dirty inodes.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct fuse_bufvec;

namespace ZelFileSystem {

class ZelFs;
class FileInode;

// pwrite's answer when it needs the file's current path and was given none:
// nothing changed, call again with the path of a read path reference.
inline constexpr ssize_t kWriterNeedsPath = -803;

class IWriter {
public:
    virtual ~IWriter() = default;

    // Applies O_CREAT and O_TRUNC of the open flags; once, before anything else.
    virtual int open() = 0;
    // With the inode locked for writing. Exactly one of buf and bufvec is
    // set and size is at least 1. Bytes taken (fewer only when the kernel's
    // buffer delivered fewer), a negative errno, or kWriterNeedsPath.
    virtual ssize_t pwrite(uint64_t size, int64_t offset, const void* buf, fuse_bufvec* bufvec,
                           const std::string* path) = 0;
    // Stores everything unflushed; with the inode locked for writing.
    virtual int flush() = 0;
    // The flush of the handle's release, which nobody sees the result of:
    // a writer whose last flush failed does not store behind the back of
    // the caller told so, and answers that error again.
    virtual int flush_at_release() = 0;
    virtual int truncate(uint64_t size) = 0;
    // After the final flush: gives up what the writer shares with others.
    virtual void close() = 0;
    // At the mount's end, for a handle that is never released, before
    // close(): what is unflushed is dropped and an upload under way aborted,
    // so that its parts do not stay stored.
    virtual void abandon() = 0;
    // Bytes that only the writer holds, for the readers of files being written.
    virtual ssize_t pread_from_local(void* buf, uint64_t count, int64_t offset) = 0;
    // The object's size in the store without the bytes only the writer holds.
    virtual uint64_t calc_remote_size() = 0;
    virtual bool get_is_dirty() = 0;
    virtual bool get_is_immutable() = 0;
    virtual void mark_dirty() = 0;
    virtual void mark_clean() = 0;
};

class ZelWriter : public IWriter {
public:
    ZelWriter(ZelFs* fs, std::string_view path, FileInode* inode, int flags)
        : fs_(fs), inode_(inode), path_(path), flags_(flags) {}

    int truncate(uint64_t size) override;
    // The sequential writers are clean after every flush and refuse more
    // after a failed one: a release finds nothing to store behind a failure.
    int flush_at_release() override { return flush(); }
    void close() override {}
    void abandon() override {}
    ssize_t pread_from_local(void* buf, uint64_t count, int64_t offset) override;
    uint64_t calc_remote_size() override { return 0; }
    bool get_is_dirty() override { return dirty_; }
    bool get_is_immutable() override { return immutable_; }
    // Both are idempotent. Dirty: the inode's dirty flag, dirty_ and the
    // nodeid in the dirty set. Clean undoes that, marks the file's data as
    // changed and its attributes as stale, and forgets the inode's dirty_fh.
    void mark_dirty() override;
    void mark_clean() override;

    const std::string& path() const { return path_; }

protected:
    ZelFs* fs_;
    FileInode* inode_;
    std::string path_;  // the object key uploads go to
    int flags_;         // the handle's open flags
    bool dirty_ = false;
    bool immutable_ = false;  // refuses further writes
};

// The writer of the file system's write mode, or null when the mode has none.
// The last argument is unused.
std::unique_ptr<IWriter> create_zel_writer(ZelFs* fs, std::string_view path, FileInode* inode, int flags,
                                           bool ignored);

}  // namespace ZelFileSystem
