#pragma once
// The reader behind an object-store file handle: it turns the reads of one
// open file into ranged GETs of the file's object. Operations named
// *_rlocked run with the inode's lock held shared, the others without it.
// Byte results are a count, a negative errno, or one of the codes below,
// which stay between the reader and its handle.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/fs/pinned_range.h"

namespace ZelFileSystem {

class ZelFs;
class FileInode;

// Finish the read (or pin) with pread (or pin) once the inode is unlocked.
inline constexpr ssize_t kReadOutsideLock = -806;
inline constexpr ssize_t kPinOutsideLock = -807;
// No object under the reader's path: the path may be stale.
inline constexpr ssize_t kObjectNotFound = -809;
// The object's ETag is not the one the reader expects.
inline constexpr ssize_t kEtagMismatch = -810;

class IReader {
public:
    virtual ~IReader() = default;

    virtual ssize_t pread_rlocked(void* buf, size_t count, off_t offset) = 0;
    // -1 with errno ENOSYS when the reader cannot pin.
    virtual ssize_t pin_rlocked(off_t offset, size_t count, PinnedRange* out) = 0;
    virtual int close() = 0;
    virtual ssize_t pread(void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t pin(off_t offset, size_t count, PinnedRange* out) = 0;
    virtual void unpin(off_t offset, size_t count) = 0;
    virtual std::string get_path() = 0;
    virtual void set_path(std::string_view path) = 0;
    // After a read found the object gone or another version of it: takes the
    // file's current path and, with the inode locked shared, what the mount
    // has learnt of the file since. Whether the version read changed: reading
    // the same one again would only fetch the same answer.
    virtual bool refresh_version(std::string_view path) {
        const bool moved = get_path() != path;
        set_path(path);
        return moved;
    }
};

class ZelReader : public IReader {
public:
    ZelReader(std::string_view path, FileInode* inode) : inode_(inode), path_(path) {}

    std::string get_path() override { return path_; }
    void set_path(std::string_view path) override { path_ = path; }

protected:
    FileInode* inode_;
    std::string path_;  // the file's key as given at open, with a leading slash
};

// Reads straight from the store, bounded by the size seen under the lock.
class ZelDirectReader : public ZelReader {
public:
    ZelDirectReader(ZelFs* fs, std::string_view path, FileInode* inode) : ZelReader(path, inode), fs_(fs) {}

    ssize_t pread_rlocked(void* buf, size_t count, off_t offset) override;
    ssize_t pin_rlocked(off_t offset, size_t count, PinnedRange* out) override;
    int close() override { return 0; }
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t pin(off_t offset, size_t count, PinnedRange* out) override;
    void unpin(off_t, size_t) override {}

protected:
    ZelFs* fs_;
    // The inode's size at the last pread_rlocked, read by the pread after it.
    std::atomic<int64_t> size_snapshot_{0};
};

// The reader for the file system's write mode, or null when the mode has
// none. `cached` asks for reading through the file's data cache.
std::unique_ptr<IReader> create_zel_reader(ZelFs* fs, std::string_view path, FileInode* inode, bool cached);

// One ranged GET of [offset, offset + count) on a store vCPU picked round
// robin: the whole range, or a negative errno (logged).
ssize_t read_range_from_zel(ZelFs* fs, std::string_view path, void* buf, size_t count, off_t offset);

}  // namespace ZelFileSystem
