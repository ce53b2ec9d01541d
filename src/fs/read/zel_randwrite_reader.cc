/*
 * Serves reads of files in random-write mode, filling dirty ones chunk by chunk from up to three
 * sources. Both readers test for a dirty inode first: if it is, read_chunks_randwrite fills the
 * buffer while the caller still holds the inode lock, and otherwise the base class's read path
 * takes over. For the cached reader that path comes back here for its refills, where a missing or
 * replaced object gets a code of its own, on which the file handle refreshes the version and
 * retries.
 */
#include "src/fs/read/zel_randwrite_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "src/common/zelfs_log.h"
#include "src/fs/write/random_write_context.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

// All of [offset, offset + len) of the staging file: len, or a negative errno
// (logged).
ssize_t read_staged(const FileInode* inode, int fd, char* out, uint64_t len, uint64_t offset) {
    ssize_t r;
    do {
        r = ::pread(fd, out, len, off_t(offset));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        const int err = errno;
        ZLOG_ERROR("read staging failed, nodeid `, off `, r `", inode->nodeid, offset, -err);
        return -err;
    }
    // A staged chunk is expected to be complete in the file, so fewer bytes count as an error and
    // not as end of file.
    if (uint64_t(r) != len) {
        ZLOG_ERROR("read staging short read, nodeid `, off `, count `, r `", inode->nodeid, offset, len, r);
        return -EIO;
    }
    return r;
}

bool is_dirty_under_random_write(const FileInode* inode) { return inode->rw_ctx != nullptr && inode->dirty; }

}  // namespace

ssize_t read_chunks_randwrite(ZelFs* fs, FileInode* inode, void* buf, size_t count, off_t offset,
                              const std::string& key) {
    const int64_t size = inode->size;
    if (offset >= size) return 0;
    const RandomWriteContext* ctx = inode->rw_ctx;
    RELEASE_ASSERT(ctx);
    const uint64_t c = ctx->chunk_size;
    // The check above keeps size - offset positive, so the unsigned cast can't wrap. With size
    // 400, offset 250 and count 200, end is 250 + min(200, 150) = 400.
    const uint64_t end = uint64_t(offset) + std::min<uint64_t>(count, uint64_t(size - offset));
    char* out = static_cast<char*>(buf);
    uint64_t at = uint64_t(offset);
    // With c = 100 and remote_size = 320, a read of [250, 400) in clean chunks takes two passes:
    // chunk 2 asks the store for [250, 300), then chunk 3 asks for [300, 320) and zeroes [320,
    // 400).
    while (at < end) {
        const uint64_t k = at / c;
        const uint64_t chunk_end = std::min(end, (k + 1) * c);
        if (ctx->is_staged(k)) {
            const ssize_t r = read_staged(inode, ctx->staging_fd, out, chunk_end - at, at);
            if (r < 0) return r;
            out += r;
            at += uint64_t(r);
            continue;
        }
        // Past the stored size a clean chunk only exists because the file
        // grew by writes or truncation not yet flushed: zeros.
        const uint64_t rend = std::min(chunk_end, ctx->remote_size);
        if (at < rend) {
            const ssize_t r = read_range_from_zel(fs, key, out, rend - at, off_t(at));
            if (r < 0) {
                ZLOG_ERROR("read clean chunk from zel failed, nodeid `, off `, r `", inode->nodeid, at, r);
                return r;
            }
            out += r;
            at += uint64_t(r);
        }
        // The max covers a read that starts beyond the stored size: with at = 350 and remote_size
        // = 320, rend is 320 but zeroing must begin at 350.
        const uint64_t z = std::max(at, rend);
        if (z < chunk_end) {
            std::memset(out, 0, chunk_end - z);
            out += chunk_end - z;
            at += chunk_end - z;
        }
    }
    return ssize_t(at - uint64_t(offset));
}

ssize_t ZelRandWriterDirectReader::pread_rlocked(void* buf, size_t count, off_t offset) {
    if (is_dirty_under_random_write(inode_)) {
        return read_chunks_randwrite(fs_, inode_, buf, count, offset, inode_->rw_ctx->upload_path);
    }
    return ZelDirectReader::pread_rlocked(buf, count, offset);
}

ssize_t ZelRandWriterCachedReader::pread_rlocked(void* buf, size_t count, off_t offset) {
    if (is_dirty_under_random_write(inode_)) {
        return read_chunks_randwrite(fs_, inode_, buf, count, offset, inode_->rw_ctx->upload_path);
    }
    // A flush or another client may have made a new version since the last
    // read; none of the old one may be served.
    refresh_attr_if_needed_and_drop_cache();
    return pread(buf, count, offset);
}

ssize_t ZelRandWriterCachedReader::do_verified_refill_get(IObjStore* obj_store, const iovec* iov, int iovcnt,
                                                          off_t offset, std::string* response_etag) {
    RELEASE_ASSERT(obj_store != nullptr);
    std::string expected, path;
    {
        // Path and ETag are copied under one hold of the lock so that they belong together, and it
        // is dropped before the GET, which may wait.
        std::lock_guard lock(lock_);
        expected = etag_;
        path = path_;
    }
    std::string answered;
    std::string* got = response_etag ? response_etag : &answered;
    const ssize_t r = obj_store->get_object_range(path, iov, iovcnt, offset, got);
    if (r == -ENOENT) {
        ZLOG_WARN("verified refill got -ENOENT, anchored path may be stale, path `, nodeid `", path,
                  inode_->nodeid);
        // A plain -ENOENT would pass through the file handle's retry untouched; this code makes it
        // look up the current path first.
        return kObjectNotFound;
    }
    // Without an ETag on either side there is nothing to compare.
    if (r >= 0 && !expected.empty() && !got->empty() && *got != expected) {
        ZLOG_WARN("verified refill etag mismatch, path `, expected etag `, response etag `", path, expected, *got);
        return kEtagMismatch;
    }
    return r;
}

}  // namespace ZelFileSystem
