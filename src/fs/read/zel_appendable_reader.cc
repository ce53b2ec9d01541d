/*
 * Answers reads of appendable files that may have unflushed writes by splitting a dirty read
 * between the object in the store and the writer's buffer. Both readers enter through
 * pread_rlocked with the inode locked shared: a clean inode, or a range the store holds in full,
 * is answered with kReadOutsideLock, and the rest is served under the lock by
 * serve_appendable_dirty_read. The delegates carry what differs: one reader fetches straight from
 * the store, the other through its block cache, whose size limit and version must be settled
 * before cached bytes are used.
 */
#include "src/fs/read/zel_appendable_reader.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "src/common/zelfs_log.h"
#include "src/fs/read/zel_file_handle.h"
#include "src/fs/write/zel_writer.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

ssize_t serve_appendable_dirty_read(ZelFs* fs, FileInode* inode, IFileHandleFuseLL* dirty_fh, const std::string& path,
                                    void* buf, size_t count, off_t offset, const AppendableReadDelegates& delegates) {
    RELEASE_ASSERT(dirty_fh);
    IWriter* writer = static_cast<ZelFileHandle*>(dirty_fh)->writer();
    if (!writer || writer->get_is_immutable()) return kReadStoredRange;
    const uint64_t clean = writer->calc_remote_size();
    // Noted before the kReadStoredRange return below, because the cached reader cuts the read that
    // follows outside the lock at this size.
    delegates.note_clean_size(clean);

    const int64_t size = inode->size;
    if (offset >= size) return 0;
    const uint64_t n = std::min<uint64_t>(count, uint64_t(size - offset));
    if (uint64_t(offset) + n <= clean) return kReadStoredRange;

    char* out = static_cast<char*>(buf);
    const uint64_t u = fs->options().upload_buffer_size;
    const uint64_t first = uint64_t(offset) / u;
    const uint64_t last = uint64_t(size) / u;
    uint64_t pos = first * u;
    uint64_t in = uint64_t(offset) % u;
    uint64_t done = 0;
    auto read_clean = [&](uint64_t len, uint64_t at) -> ssize_t {
        const ssize_t r = delegates.read_clean_range(out + done, len, off_t(at));
        if (r < 0) {
            ZLOG_ERROR("read ` clean range failed, read : `, expectRead : `, remote_size : `, offset : `", path, r,
                       len, clean, at);
        }
        return r;
    };
    // With u = 8 MiB, size = 20 MiB and clean = 18 MiB, a read of 5 MiB at 14 MiB takes 2 MiB at
    // 14 from the store (i = 1), then, in the last buffer, 2 MiB at 16 from the store and 1 MiB at
    // 18 from the writer.
    for (uint64_t i = first; i <= last; ++i, in = 0, pos += u) {
        uint64_t piece_off = pos + in;
        uint64_t piece = std::min(u - in, n - done);
        if (i < last) {
            const ssize_t r = read_clean(piece, piece_off);
            if (r < 0) return r;
            done += uint64_t(r);
            continue;
        }
        if (piece_off < clean) {
            const ssize_t r = read_clean(clean - piece_off, piece_off);
            if (r < 0) return r;
            done += uint64_t(r);
            piece_off += uint64_t(r);
            piece -= uint64_t(r);
        }
        const uint64_t read = done, read_size = piece;
        // size lies below (last + 1) * u, so the last piece is bounded by what is left of the read
        // and not by the buffer's end.
        RELEASE_ASSERT(read_size == n - read);
        const ssize_t r = writer->pread_from_local(out + done, piece, int64_t(piece_off));
        RELEASE_ASSERT(r == static_cast<ssize_t>(read_size));
        done += uint64_t(r);
    }
    return ssize_t(done);
}

ssize_t ZelAppendableDirectReader::pread_rlocked(void* buf, size_t count, off_t offset) {
    size_snapshot_.store(inode_->size);
    if (!inode_->dirty) return kReadOutsideLock;
    const ssize_t r = read_from_appendable_dirty_inode(buf, count, offset);
    return r == kReadStoredRange ? kReadOutsideLock : r;
}

ssize_t ZelAppendableDirectReader::read_from_appendable_dirty_inode(void* buf, size_t count, off_t offset) {
    const std::string path = get_path();
    const AppendableReadDelegates delegates{
        [](uint64_t) {},
        [&](void* to, size_t n, off_t at) { return read_range_from_zel(fs_, path, to, n, at); },
    };
    return serve_appendable_dirty_read(fs_, inode_, inode_->dirty_fh, path, buf, count, offset, delegates);
}

ssize_t ZelAppendableCachedReader::pread_rlocked(void* buf, size_t count, off_t offset) {
    growing_.store(inode_->dirty);
    if (!inode_->dirty) {
        // The read outside the lock is cut to remote_size_, so it has to follow the inode before
        // that read starts. A dirty file gets the stored size instead, through note_clean_size.
        set_remote_size(inode_->size);
        return kReadOutsideLock;
    }
    // Must come before the read: the stored part goes through do_pread, which would otherwise hand
    // out blocks of the truncated object.
    drop_cache_of_a_replaced_object();
    const ssize_t r = read_from_appendable_dirty_inode(buf, count, offset);
    return r == kReadStoredRange ? kReadOutsideLock : r;
}

ssize_t ZelAppendableCachedReader::read_from_appendable_dirty_inode(void* buf, size_t count, off_t offset) {
    // Reads outside the lock stop where the store's bytes end.
    const AppendableReadDelegates delegates{
        [this](uint64_t clean) { set_remote_size(int64_t(clean)); },
        [this](void* to, size_t n, off_t at) { return do_pread(to, n, at, get_prefetch_alignment()); },
    };
    return serve_appendable_dirty_read(fs_, inode_, inode_->dirty_fh, get_path(), buf, count, offset, delegates);
}

void ZelAppendableCachedReader::drop_cache_of_a_replaced_object() {
    // Writes change the inode's size and time but leave its ETag alone until
    // the flush; only a truncation clears it while the file is dirty.
    CachedVersion version;
    {
        std::lock_guard lock(lock_);
        if (inode_->etag == etag_) return;
        etag_ = inode_->etag;
        version = adopted_version();
    }
    // Called once lock_ is free again, because drop_cache takes it itself.
    drop_cache(std::move(version));
}

bool ZelAppendableCachedReader::is_answer_of_version(const std::string& expected_etag,
                                                     const std::string& response_etag) const {
    return growing_.load() || ZelCachedReader::is_answer_of_version(expected_etag, response_etag);
}

}  // namespace ZelFileSystem
