/*
 * Chooses the reader for an open file and implements the uncached one. create_zel_reader tries a
 * cached reader when asked; otherwise, or when the cache gives no handle, it picks the direct
 * reader of the write mode. A direct read has two steps that must run in order: pread_rlocked
 * stores the inode's size, then pread cuts the request at that size and fetches it with
 * read_range_from_zel.
 */
#include "src/fs/read/zel_reader.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "src/common/zelfs_log.h"
#include "src/fs/read/mem_cache.h"
#include "src/fs/read/zel_appendable_reader.h"
#include "src/fs/read/zel_cached_reader.h"
#include "src/fs/read/zel_randwrite_reader.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

ssize_t ZelDirectReader::pread_rlocked(void*, size_t, off_t) {
    // Sequentially consistent: the store is the full fence before the
    // unlocked pread reads it.
    size_snapshot_.store(inode_->size);
    return kReadOutsideLock;
}

ssize_t ZelDirectReader::pread(void* buf, size_t count, off_t offset) {
    const int64_t size = size_snapshot_.load();
    // Without this check size - offset could go negative and turn into a huge unsigned count. With
    // size 1000, offset 900 and count 200, 100 bytes are requested.
    if (offset >= size) return 0;
    return read_range_from_zel(fs_, get_path(), buf, std::min<uint64_t>(count, uint64_t(size - offset)), offset);
}

ssize_t ZelDirectReader::pin_rlocked(off_t, size_t, PinnedRange*) {
    errno = ENOSYS;
    return -1;
}

ssize_t ZelDirectReader::pin(off_t, size_t, PinnedRange*) {
    errno = ENOSYS;
    return -1;
}

namespace {

// A reader over the file's shared cache, or a private memory cache when the
// file has none; null when the cache gives no handle.
std::unique_ptr<IReader> create_cached_reader(ZelFs* fs, std::string_view path, FileInode* inode) {
    std::shared_ptr<ICache> cache = inode->data_cache;
    // Not stored on the inode, so other readers of the file don't share its blocks.
    if (!cache) cache = std::make_shared<BlockCache>(fs->read_pool());
    CacheHandle* handle = cache->get(path, inode->etag, uint64_t(inode->size));
    if (!handle) return nullptr;
    if (fs->writer_mode() == ZelFs::WRITER_RANDOM) {
        return std::make_unique<ZelRandWriterCachedReader>(fs, path, inode, std::move(cache), handle);
    }
    if (fs->writer_mode() == ZelFs::WRITER_APPENDABLE) {
        return std::make_unique<ZelAppendableCachedReader>(fs, path, inode, std::move(cache), handle);
    }
    return std::make_unique<ZelCachedReader>(fs, path, inode, std::move(cache), handle);
}

}  // namespace

std::unique_ptr<IReader> create_zel_reader(ZelFs* fs, std::string_view path, FileInode* inode, bool cached) {
    if (cached) {
        if (auto reader = create_cached_reader(fs, path, inode)) return reader;
    }
    // A file being written may hold bytes that only the writer has.
    switch (fs->writer_mode()) {
        case ZelFs::WRITER_STREAMING:
            return std::make_unique<ZelDirectReader>(fs, path, inode);
        case ZelFs::WRITER_APPENDABLE:
            return std::make_unique<ZelAppendableDirectReader>(fs, path, inode);
        case ZelFs::WRITER_RANDOM:
            return std::make_unique<ZelRandWriterDirectReader>(fs, path, inode);
    }
    // Reached just for a mode the switch doesn't name; the file handle's constructor stops the
    // process on a null reader.
    return nullptr;
}

ssize_t read_range_from_zel(ZelFs* fs, std::string_view path, void* buf, size_t count, off_t offset) {
    const ssize_t r = fs->call_store([&](IObjStore* store) {
        iovec iov{buf, count};
        // The null asks for no ETag, so this read can't tell which version of the object answered.
        return store->get_object_range(path, &iov, 1, offset, nullptr);
    });
    if (r < 0) ZLOG_ERROR("fail to read ` from zel, offset:`, size:`, ret: `", path, offset, count, r);
    return r;
}

}  // namespace ZelFileSystem
