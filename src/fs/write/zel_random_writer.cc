/*
 * Stages random writes in an unlinked local file that a file's writers share through
 * inode_->rw_ctx. A write fetches the stored bytes of chunks it covers only in part, reserves disk
 * budget, writes at the same offsets and then marks the chunks staged; a refill brings in unstaged
 * stretches without marking them. mark_dirty and mark_clean keep the inode's flag and the mount's
 * set of dirty inodes in step. open must come before pwrite and truncate, and the last close frees
 * the shared state.
 */
#include "src/fs/write/zel_random_writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "src/common/zelfs_log.h"
#include "src/fs/read/cache.h"
#include "src/fs/waits.h"
#include "src/fs/write/fuse_bufvec_copy.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

// Bytes of a FUSE buffer vector go to the staging file through one buffer of
// this size per write, whatever the size of the request.
constexpr size_t kBufvecCopyPiece = 1 << 20;

// The disk bytes allocated to the file, so that holes cost nothing.
int64_t get_fd_disk_bytes(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Logging may overwrite errno, so it is kept and put back for the caller.
        const int e = errno;
        ZLOG_ERROR("fail to fstat fd `, err: `", fd, -e);
        errno = e;
        return -e;
    }
    return int64_t(st.st_blocks) * 512;
}

}  // namespace

// Repeats short and interrupted writes until all of len is written. An error after some bytes
// shows only as a short count; an error before the first byte gives -errno. A write that takes
// nothing ends the loop, which would otherwise spin forever.
ssize_t pwrite_fd(int fd, const void* data, size_t len, off_t offset) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        const ssize_t r = ::pwrite(fd, p + done, len - done, offset + off_t(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? ssize_t(done) : -errno;
        }
        if (r == 0) return done > 0 ? ssize_t(done) : -EIO;
        done += size_t(r);
    }
    return ssize_t(done);
}

RandomWriteContext* ZelRandomWriter::ctx() const { return inode_->rw_ctx; }

bool ZelRandomWriter::get_is_dirty() { return inode_->dirty; }

int ZelRandomWriter::create_staging(RandomWriteContext* c) {
    std::string name = fs_->options().temp_dir + "/.zelfs2_rw_" + std::to_string(inode_->nodeid) + "_XXXXXX";
    // mkostemp replaces the X characters inside name itself, so the unlink below sees the real
    // file name.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        ZLOG_ERROR("mkstemp failed for staging file: `, errno: `", name, -e);
        return -e;
    }
    // Nameless from here on: its blocks go when the descriptor is closed.
    if (::unlink(name.c_str()) != 0) {
        // Saved before the close, which may change errno.
        const int e = errno;
        ZLOG_ERROR("unlink staging file failed: `, errno: `", name, -e);
        ::close(fd);
        return -e;
    }
    c->staging_fd = fd;
    return 0;
}

// Unstaged chunks are fetched from upload_path, so it has to follow a rename of the file. An empty
// path means nothing newer is known and keeps the old one. The shared context must exist.
void ZelRandomWriter::replace_upload_path(const char* what, const std::string& path) {
    RandomWriteContext* c = ctx();
    if (path.empty() || path == c->upload_path) return;
    ZLOG_INFO("` ` reset upload_path from ` to `", what, inode_->nodeid, c->upload_path, path);
    c->upload_path = path;
}

int ZelRandomWriter::open() {
    RandomWriteContext* c = ctx();
    if (!c) {
        auto fresh = std::make_unique<RandomWriteContext>();
        fresh->chunk_size = fs_->options().random_write_chunk_size;
        // The context is attached to the inode only after this succeeds; on failure the unique_ptr
        // frees it and rw_ctx stays null.
        const int r = create_staging(fresh.get());
        if (r < 0) return r;
        fresh->upload_path = path_;
        fresh->remote_size = uint64_t(inode_->size);
        c = fresh.release();
        inode_->rw_ctx = c;
    } else {
        replace_upload_path("open: nodeid", path_);
        fs_->resync_randwrite_remote_size(inode_);
        if (flags_ & O_TRUNC) {
            const int64_t old = c->staged_bytes;
            // The staging file is emptied before the chunk set, so a failed ftruncate leaves the
            // staged chunks and their bytes as they were.
            if (::ftruncate(c->staging_fd, 0) != 0) {
                const int e = errno;
                ZLOG_ERROR("ftruncate staging for O_TRUNC failed: nodeid `, r `", inode_->nodeid, -e);
                publish_staging_change(old);
                return -e;
            }
            c->staged_chunks.clear();
            publish_staging_change(old);
        }
    }
    // Counted only after the steps that can fail, so a failed open needs no matching close.
    ++c->writer_count;
    if (flags_ & O_TRUNC) {
        // With no stored bytes left to take, no chunk is fetched from the old object any more, and
        // unwritten parts read as zeros.
        c->remote_size = 0;
        inode_->etag.clear();
        inode_->size = 0;
        mark_dirty();
    } else if (flags_ & O_CREAT) {
        // An existing file opened with O_CREAT is uploaded again.
        mark_dirty();
    }
    return 0;
}

ssize_t ZelRandomWriter::pwrite(uint64_t size, int64_t offset, const void* buf, fuse_bufvec* bufvec,
                                const std::string* path) {
    RandomWriteContext* c = ctx();
    RELEASE_ASSERT(c != nullptr);
    if ((flags_ & O_APPEND) && offset != inode_->size) {
        ZLOG_WARN("O_APPEND offsets to EOF, file: `, nodeid: `, offset ` -> `", path_, inode_->nodeid, offset,
                  inode_->size);
        offset = inode_->size;
    }
    const uint64_t max = fs_->options().random_write_max_file_size;
    const uint64_t begin = uint64_t(offset);
    // Written as a subtraction because begin + size could wrap around. With a limit of 100 and
    // begin 90, 10 bytes pass and 11 do not; a negative offset turns into a huge begin and is
    // refused.
    if (max < begin || max - begin < size) {
        ZLOG_ERROR("pwrite exceeds max file size `: file: ` nodeid `, offset `, count `", max, path_, inode_->nodeid,
                   offset, size);
        return -EFBIG;
    }
    bool dirtied = false;
    if (!inode_->dirty) {
        // Nothing has changed yet, so the caller can simply repeat the write with the file's
        // current path.
        if (!path) return kWriterNeedsPath;
        replace_upload_path("file: nodeid:", *path);
        mark_dirty();
        dirtied = true;
    }

    const uint64_t C = c->chunk_size;
    const uint64_t end = begin + size;
    // Chunks written only in part that hold stored bytes: the rest of them
    // must be current in the staging file before the chunk counts as staged.
    std::vector<uint64_t> to_fetch;
    for (uint64_t k = begin / C; k * C < end; ++k) {
        // With chunks of 100 bytes, a write of [150, 420) covers chunks 2 and 3 whole and chunks 1
        // and 4 in part. If remote_size is 400, only chunk 1 is fetched: chunk 4 starts at the
        // stored end, and its unwritten bytes are holes.
        const bool whole = k * C >= begin && k * C + C <= end;
        if (!c->is_staged(k) && !whole && k * C < c->remote_size) to_fetch.push_back(k);
    }
    ssize_t result = fetch_chunks(to_fetch);
    // This covers the write itself; fetch_chunks has already given back what it reserved for its
    // downloads.
    if (result == 0) result = reserve_randwrite_disk_budget(size);
    if (result == 0) {
        // Read after the fetch, which published its own growth and moved staged_bytes.
        const int64_t old = c->staged_bytes;
        const ssize_t written =
            buf ? pwrite_fd(c->staging_fd, buf, size, offset) : write_from_bufvec(size, offset, bufvec);
        // A short write counts as a failure: the size and the chunk set stay as they are, so the
        // bytes that did land do not become part of the file.
        if (written < 0 || uint64_t(written) < size) {
            ZLOG_ERROR("pwrite staging failed: `, nodeid: `, off: `, count: `, written: `", c->upload_path,
                       inode_->nodeid, offset, size, written);
            result = written < 0 ? written : -EIO;
        } else {
            publish_staging_change(old);
            // Marked only now that the bytes are in place, since a staged chunk is no longer taken
            // from the stored object.
            for (uint64_t k = begin / C; k * C < begin + uint64_t(written); ++k) c->staged_chunks.insert(k);
            inode_->size = std::max(inode_->size, offset + written);
            result = written;
        }
        release_randwrite_disk_budget(size);
    }
    if (dirtied && result <= 0) {
        // A failed first write leaves the file as clean as it found it.
        c->staged_chunks.clear();
        mark_clean();
    }
    return result;
}

ssize_t ZelRandomWriter::write_from_bufvec(uint64_t size, int64_t offset, fuse_bufvec* bufvec) {
    // The usual write arrives whole in memory: staged from where it lies.
    if (const char* mem = fuse_bufvec_in_memory(bufvec, size)) return pwrite_fd(ctx()->staging_fd, mem, size, offset);
    std::unique_ptr<char[]> piece(new char[kBufvecCopyPiece]);
    uint64_t done = 0;
    while (done < size) {
        // A request of 2.5 MiB goes through in pieces of 1, 1 and 0.5 MiB.
        const size_t want = size_t(std::min<uint64_t>(kBufvecCopyPiece, size - done));
        // A read failure shows as a short count, which the caller refuses.
        const ssize_t got = copy_from_fuse_bufvec(bufvec, piece.get(), want);
        if (got <= 0) break;
        const ssize_t w = pwrite_fd(ctx()->staging_fd, piece.get(), size_t(got), offset + int64_t(done));
        if (w < 0) return w;
        done += uint64_t(w);
        // Going on after a short piece would shift later bytes. The total then stays below size,
        // which pwrite turns into -EIO.
        if (w < got || size_t(got) < want) break;
    }
    return ssize_t(done);
}

// Downloads each chunk to its own offset in the staging file but does not mark it staged; pwrite
// does that after its write succeeds. Chunks fetched before a failure therefore stay unstaged and
// are fetched again when next needed.
int ZelRandomWriter::fetch_chunks(const std::vector<uint64_t>& chunks) {
    if (chunks.empty()) return 0;
    RandomWriteContext* c = ctx();
    const int64_t old = c->staged_bytes;
    int r = 0;
    for (uint64_t k : chunks) {
        const uint64_t begin = k * c->chunk_size;
        RELEASE_ASSERT(begin < c->remote_size);
        // The last stored chunk may be short: with chunks of 100 and remote_size 250, chunk 2
        // starts at 200 and takes 50 bytes. The check above keeps the subtraction from wrapping.
        const uint64_t len = std::min(c->chunk_size, c->remote_size - begin);
        r = reserve_randwrite_disk_budget(len);
        if (r < 0) break;
        const ssize_t got = fs_->call_store([&](IObjStore* store) {
            return store->get_object_range_to_fd(c->upload_path, c->staging_fd, /*file_offset=*/off_t(begin),
                                                 /*object_offset=*/off_t(begin), len);
        });
        release_randwrite_disk_budget(len);
        if (got < 0) {
            ZLOG_ERROR("fetch_chunks: get_object_range_to_fd failed, nodeid: `, cid: `, r: `", inode_->nodeid, k, got);
            r = int(got);
            break;
        }
    }
    // Also reached after a failure, because the chunks fetched before it already take up disk
    // space.
    publish_staging_change(old);
    return r;
}

int ZelRandomWriter::refill_range(uint64_t begin, uint64_t end, IObjStore* store) {
    RandomWriteContext* c = ctx();
    const uint64_t C = c->chunk_size;
    for (uint64_t p = begin; p < end;) {
        const uint64_t k = p / C;
        // Cuts the range at chunk borders: with chunks of 100, [150, 320) becomes [150, 200),
        // [200, 300) and [300, 320). Staged chunks are skipped, since a download would overwrite
        // newer bytes with stored ones.
        const uint64_t q = std::min(end, (k + 1) * C);
        if (!c->is_staged(k)) {
            const int r = refill_piece(p, q, store);
            if (r < 0) return r;
        }
        p = q;
    }
    return 0;
}

int ZelRandomWriter::refill_piece(uint64_t begin, uint64_t end, IObjStore* store) {
    RandomWriteContext* c = ctx();
    // Bytes past remote_size are not in the store; in an unstaged chunk they are zeros, which the
    // staging file's holes already give.
    const uint64_t stored_end = std::min(end, c->remote_size);
    if (begin >= stored_end) return 0;
    const uint64_t len = stored_end - begin;
    const int reserved = reserve_randwrite_disk_budget(len);
    if (reserved < 0) return reserved;
    const ssize_t got = store->get_object_range_to_fd(c->upload_path, c->staging_fd, /*file_offset=*/off_t(begin),
                                                      /*object_offset=*/off_t(begin), len);
    // Done before the result is checked, as a download that failed midway may have allocated
    // blocks too.
    publish_refill_clean_chunk_growth();
    release_randwrite_disk_budget(len);
    if (got < 0) {
        ZLOG_ERROR("refill: get_object_range failed, nodeid `, off `, r `", inode_->nodeid, begin, got);
        return int(got);
    }
    return 0;
}

int ZelRandomWriter::reserve_randwrite_disk_budget(uint64_t n) {
    // The claim is added before the space is checked, so that two concurrent callers see each
    // other's bytes and cannot both pass on the same free space. A failure takes the claim back,
    // so only a caller that got 0 may release it.
    const int64_t reserved = fs_->randwrite_reserved_bytes_.fetch_add(int64_t(n)) + int64_t(n);
    uint64_t avail = 0;
    const int r = fs_->staging_disk_avail(ctx()->staging_fd, &avail);
    if (r < 0) {
        fs_->randwrite_reserved_bytes_.fetch_sub(int64_t(n));
        return r;
    }
    const uint64_t floor = fs_->staging_free_reserve();
    // With 100 bytes available, a floor of 20 and 50 already reserved, a claim of 30 just fits and
    // one of 31 fails.
    if (avail >= uint64_t(reserved) + floor) return 0;
    ZLOG_ERROR("Staging disk space insufficient. Disk avail: `, need free space ` + reserved ` bytes", avail, floor,
               reserved);
    fs_->randwrite_reserved_bytes_.fetch_sub(int64_t(n));
    return -ENOSPC;
}

void ZelRandomWriter::release_randwrite_disk_budget(uint64_t n) { fs_->randwrite_reserved_bytes_.fetch_sub(int64_t(n)); }

int64_t ZelRandomWriter::refresh_staging_bytes() {
    RandomWriteContext* c = ctx();
    const int64_t bytes = get_fd_disk_bytes(c->staging_fd);
    // A failed measurement keeps the last known count.
    if (bytes >= 0) c->staged_bytes = bytes;
    return bytes;
}

void ZelRandomWriter::publish_staging_change(int64_t old_bytes) {
    // old_bytes has to be a copy made beforehand, because the refresh overwrites staged_bytes
    // while the arguments are built.
    fs_->staging_disk_usage_update(old_bytes, refresh_staging_bytes());
}

void ZelRandomWriter::publish_refill_clean_chunk_growth() {
    // Reading the old count, measuring and storing the new one must be one step: two refills
    // starting from the same old count would report the same growth twice.
    lock_until_held(staging_mutex);
    publish_staging_change(ctx()->staged_bytes);
    staging_mutex.unlock();
}

void ZelRandomWriter::set_upload_error(int r) {
    int none = 0;
    // The exchange succeeds only while the stored value is 0, so the first error is kept and later
    // ones are dropped.
    upload_error.compare_exchange_strong(none, r);
}

int ZelRandomWriter::truncate(uint64_t new_size) {
    RandomWriteContext* c = ctx();
    RELEASE_ASSERT(c != nullptr);
    replace_upload_path("truncate: nodeid", path_);
    const int64_t old = c->staged_bytes;
    int r = 0;
    if (::ftruncate(c->staging_fd, off_t(new_size)) != 0) {
        r = -errno;
        ZLOG_ERROR("truncate staging failed: nodeid `, new_size `, r `", inode_->nodeid, new_size, r);
    } else {
        // The chunk holding the new end stays staged: its cut-off bytes are
        // holes now and read as zeros.
        const uint64_t first_gone = (new_size + c->chunk_size - 1) / c->chunk_size;
        // With chunks of 100, a new size of 250 drops chunks from 3 on and keeps chunk 2, while
        // 200 drops chunk 2 as well.
        std::erase_if(c->staged_chunks, [&](uint64_t k) { return k >= first_gone; });
        // The stored part only shrinks: after a cut to 100 and a growth to 300, bytes from 100 on
        // must read as zeros, not as the old object's content.
        c->remote_size = std::min(c->remote_size, new_size);
        inode_->etag.clear();
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        inode_->update_attr(int64_t(new_size), now, timespec{});
        mark_dirty();
    }
    publish_staging_change(old);
    return r;
}

void ZelRandomWriter::close() {
    RandomWriteContext* c = ctx();
    if (!c) return;
    // Other writers still use the staging file and the context, so only the last one goes on to
    // free them.
    if (--c->writer_count > 0) return;
    const int64_t old = c->staged_bytes;
    if (inode_->dirty) {
        ZLOG_ERROR("last writer closing with unflushed data, data lost: nodeid `", inode_->nodeid);
        // The unflushed bytes are given up, so the size goes back to that of the stored version.
        // This runs before the context is deleted, because mark_clean still reads upload_path from
        // it.
        inode_->size = int64_t(c->remote_size);
        c->staged_chunks.clear();
        mark_clean();
    }
    ::close(c->staging_fd);
    delete c;
    inode_->rw_ctx = nullptr;
    fs_->staging_disk_usage_update(old, 0);
}

void ZelRandomWriter::drop_cached_data(bool announce) {
    ICache* cache = inode_->data_cache.get();
    if (!cache) return;
    const std::string& path = ctx() ? ctx()->upload_path : path_;
    CacheHandle* handle = cache->get(path, inode_->etag, uint64_t(inode_->size));
    if (!handle) return;
    if (announce) ZLOG_INFO("file: `, nodeid: ` marked dirty, drop prefetched cache", path, inode_->nodeid);
    // The data is dropped while the handle is still held, and every handle obtained from get is
    // released afterwards.
    handle->store->drop(path, inode_->etag, uint64_t(inode_->size));
    cache->release(handle, 0);
}

void ZelRandomWriter::mark_dirty() {
    // Later writes to a dirty file end here, so the mount's set and the cache are touched only
    // when the file turns dirty.
    if (inode_->dirty) return;
    inode_->dirty = true;
    inode_->unstored = false;  // the flush stores the file now
    {
        // The mount-wide mutex is held only for the insert, not during the cache work below.
        std::lock_guard lock(fs_->dirty_inodes_mutex_);
        fs_->dirty_inodes_.insert(inode_->nodeid);
    }
    drop_cached_data(true);
}

void ZelRandomWriter::mark_clean() {
    if (!inode_->dirty) return;
    inode_->dirty = false;
    inode_->data_changed = true;
    // A refresh time of zero makes the attributes count as long expired.
    inode_->attr_time = 0;
    {
        std::lock_guard lock(fs_->dirty_inodes_mutex_);
        fs_->dirty_inodes_.erase(inode_->nodeid);
    }
    drop_cached_data(false);
    ZLOG_INFO("file: `, nodeid: `, size: ` is marked to clean (random)", ctx() ? ctx()->upload_path : path_,
              inode_->nodeid, inode_->size);
}

}  // namespace ZelFileSystem
