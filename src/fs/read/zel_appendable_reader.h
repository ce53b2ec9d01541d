#pragma once
// Readers of files written as appendable objects. While the file has
// unflushed writes, a read below the size of the object in the store goes
// there as usual; a read that reaches beyond it is split: whole buffers
// before the writer's current one and the stored head of the current one come
// from the store, the rest from the writer's buffer. The writer keeps every
// buffer before its current one in the store, which is what makes the split
// sound.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "src/fs/ifile_handle_fusell.h"
#include "src/fs/read/zel_cached_reader.h"
#include "src/fs/read/zel_reader.h"

namespace ZelFileSystem {

// The range lies wholly in what the store holds: read it like a clean file.
inline constexpr ssize_t kReadStoredRange = -801;

// How one reader learns the stored size and reads a stored range.
struct AppendableReadDelegates {
    std::function<void(uint64_t clean_size)> note_clean_size;
    std::function<ssize_t(void* buf, size_t count, off_t offset)> read_clean_range;
};

// With the inode locked shared: bytes, kReadStoredRange, or a negative errno
// (logged). kReadStoredRange also when the dirty handle has no writer or an
// immutable one.
ssize_t serve_appendable_dirty_read(ZelFs* fs, FileInode* inode, IFileHandleFuseLL* dirty_fh, const std::string& path,
                                    void* buf, size_t count, off_t offset, const AppendableReadDelegates& delegates);

// Reads straight from the store, and from the writer's buffer what only the
// writer holds.
class ZelAppendableDirectReader : public ZelDirectReader {
public:
    using ZelDirectReader::ZelDirectReader;

    ssize_t pread_rlocked(void* buf, size_t count, off_t offset) override;

private:
    ssize_t read_from_appendable_dirty_inode(void* buf, size_t count, off_t offset);
};

// Reads the stored part through the file's data cache, and from the writer's
// buffer what only the writer holds. The stored part of an appendable object
// only grows, so cached bytes stay good while the file is appended to.
class ZelAppendableCachedReader : public ZelCachedReader {
public:
    using ZelCachedReader::ZelCachedReader;

    ssize_t pread_rlocked(void* buf, size_t count, off_t offset) override;

protected:
    // Every append gives the object a new ETag but leaves the bytes it held:
    // while the file is being written, bytes of the grown object are bytes of
    // the cached one.
    bool is_answer_of_version(const std::string& expected_etag,
                              const std::string& response_etag) const override;

private:
    ssize_t read_from_appendable_dirty_inode(void* buf, size_t count, off_t offset);
    // A file truncated and written anew has lost its ETag: the bytes cached
    // of the old object must not be read as the new one's.
    void drop_cache_of_a_replaced_object();

    // Whether the inode had unflushed writes at the last read, as seen under
    // its lock; refills read it without.
    std::atomic<bool> growing_{false};
};

}  // namespace ZelFileSystem
