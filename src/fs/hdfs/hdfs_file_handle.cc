// The HDFS file handle: streams opened by access mode, writes and reads at
// recorded positions, flushes, size changes and the close bookkeeping.

#include "src/fs/hdfs/hdfs_file_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <shared_mutex>
#include <vector>

#include "src/common/fuse_api.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"
#include "store/obj_store.h"

namespace ZelFileSystem {

namespace {

constexpr short kUnlock = F_UNLCK;

// An inode reference with read path locks for the length of one request.
class ReadRef {
public:
    ReadRef(ZelFs* fs, uint64_t nodeid) : fs_(fs), ref_(fs->get_inode_ref(nodeid, ZelFs::INODE_REF_READ)) {}
    // Requests declare their ReadRef before the inode lock, so it is destroyed after that lock:
    // the order is path locks, then inode lock, and the reverse on the way out.
    ~ReadRef() { fs_->return_inode_ref(ref_); }
    ReadRef(const ReadRef&) = delete;
    ReadRef& operator=(const ReadRef&) = delete;
    // Empty for a file that is gone (deleted or replaced).
    std::string_view path() const { return ref_.inode ? std::string_view(ref_.path) : std::string_view(); }

private:
    ZelFs* fs_;
    InodeRef ref_;
};

}  // namespace

// O_CREAT counts as writing even with O_RDONLY, because it is the writer's open that makes the
// file.
HdfsFileHandle::HdfsFileHandle(ZelFs* fs, std::string_view path, FileInode* inode, int flags, unsigned mode)
    : fs_(fs),
      inode_(inode),
      path_(path),
      flags_(flags),
      writes_((flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT)),
      mode_(mode) {}

HdfsFileHandle::~HdfsFileHandle() = default;  // deleting a stream closes it

void HdfsFileHandle::release() { delete this; }

ssize_t HdfsFileHandle::pin(off_t, size_t, PinnedRange*) { return -EOPNOTSUPP; }

// An empty path comes from a file that is gone; the last known name is kept for messages. Requests
// call this before they take the inode lock, so the path has a mutex of its own.
void HdfsFileHandle::set_path(std::string_view path) {
    if (path.empty()) return;
    std::lock_guard lock(path_mutex_);
    path_ = path;
}

std::string HdfsFileHandle::path() const {
    std::lock_guard lock(path_mutex_);
    return path_;
}

void HdfsFileHandle::set_flock(bool held, uint64_t owner) {
    lock_held_ = held;
    lock_owner_ = held ? owner : 0;
}

// An unknown writer position is -1 and never beats the inode's size. The position can win after an
// append open: with the store's end at 4096 and an inode size of 1000, the result is 4096.
int64_t HdfsFileHandle::current_size() const { return std::max<int64_t>(writer_pos_, inode_->size); }

// A second open with a stream in place returns at once, so O_TRUNC does not empty the file again.
int HdfsFileHandle::open() {
    closed_ = false;
    if (reader_ || writer_) return 0;
    return open_streams(flags_);
}

// The writer goes first because it may create or empty the file that the reader then opens. If the
// reader fails, the writer is dropped too, so no half-opened handle remains.
int HdfsFileHandle::open_streams(int flags) {
    if (writes_) {
        if (const int r = open_writer(flags); r < 0) return r;
    }
    if ((flags & O_ACCMODE) != O_WRONLY) {
        const std::string file = path();
        RawObjHandle* stream = nullptr;
        const int r = fs_->call_store([&](IObjStore* store) { return store->open_object(file, O_RDONLY, mode_, &stream); });
        if (r < 0) {
            ZLOG_ERROR("Failed to open HDFS READER: `, ret: `", file, r);
            writer_.reset();
            return r;
        }
        reader_.reset(stream);
        reader_pos_ = 0;
    }
    return 0;
}

int HdfsFileHandle::open_writer(int flags) {
    const std::string file = path();
    // A read-only open with O_CREAT becomes a write-only one here; the other flags are kept.
    const int writer_flags = (flags & O_ACCMODE) == O_RDONLY ? (flags & ~O_ACCMODE) | O_WRONLY : flags;
    RawObjHandle* stream = nullptr;
    const int r =
        fs_->call_store([&](IObjStore* store) { return store->open_object(file, writer_flags, mode_, &stream); });
    if (r < 0) {
        ZLOG_ERROR("Failed to open HDFS WRITER: `, flags: `, ret: `", file, writer_flags, r);
        return r;
    }
    writer_.reset(stream);
    writer_pos_ = 0;
    if (flags & O_APPEND) {
        const int64_t end = writer_->tell();
        if (end >= 0) writer_pos_ = end;
    }
    if (flags & O_TRUNC) {
        // The store emptied the file: so does its inode, at once, and its
        // time comes from the store again.
        inode_->size = 0;
        inode_->data_changed = true;
        inode_->attr_time = 0;
    }
    return 0;
}

int HdfsFileHandle::reopen_writer() {
    if (writer_) return 0;
    if (!writes_now()) return -EBADF;
    // A removed file would be made anew.
    if (inode_->stale) return -ESTALE;
    // O_TRUNC has to go, or the reopening would empty what this handle wrote before its writer was
    // closed.
    const int r = open_writer(flags_ & ~(O_TRUNC | O_CREAT));
    if (r == 0) writes_ended_ = false;
    return r;
}

int HdfsFileHandle::seek_writer_to_offset(off_t offset) {
    if (flags_ & O_APPEND) {
        // Appends go to the end whatever the offset; only a position a
        // failure left unknown is asked for again.
        if (writer_pos_ < 0) writer_pos_ = std::max<int64_t>(writer_->tell(), -1);
        return 0;
    }
    // Writes in sequence need no seek: after 4096 bytes from offset 0 the position is 4096, and a
    // write at 4096 goes straight on. An unknown position of -1 matches no valid offset and so
    // forces a seek.
    if (offset == writer_pos_) return 0;
    const int64_t r = writer_->seek(offset);
    if (r < 0) {
        ZLOG_ERROR("Failed to seek HDFS file: `, offset: `, ret: `", path(), offset, r);
        writer_pos_ = -1;
        return int(r);
    }
    writer_pos_ = offset;
    return 0;
}

// The inode counts dirty handles, not writes: two handles that write three times each add 2 in
// all, and close_writer takes each one off again. The size only grows here: 500 bytes at position
// 1000 raise a size of 1200 to 1500 but leave 9000 alone.
void HdfsFileHandle::finalize_write(size_t count) {
    writer_pos_ += int64_t(count);
    if (!dirty_) {
        dirty_ = true;
        inode_->dirty = true;
        ++inode_->hdfs_dirty_count;
    }
    if (inode_->size < writer_pos_) inode_->size = writer_pos_;
}

ssize_t HdfsFileHandle::pwrite(const void* buf, size_t count, off_t offset) {
    ReadRef ref(fs_, inode_->nodeid);
    set_path(ref.path());
    std::unique_lock lock(inode_->rwlock);
    if (!writes_now()) return -EBADF;
    // An empty write returns before the stream is reopened or moved.
    if (count == 0) return 0;
    if (const int r = reopen_writer(); r < 0) return r;
    if (const int r = seek_writer_to_offset(offset); r < 0) return r;
    const ssize_t written = writer_->write(buf, count);
    if (written >= ssize_t(count)) {
        finalize_write(size_t(written));
        return written;
    }
    // A short write counts as a failure: 300 of 500 bytes gives -EIO, and the next write must find
    // its position anew.
    writer_pos_ = -1;  // the stream moved by an unknown amount
    return written < 0 ? written : -EIO;
}

ssize_t HdfsFileHandle::write_buf(fuse_bufvec* bufvec, off_t offset) {
    ReadRef ref(fs_, inode_->nodeid);
    set_path(ref.path());
    std::unique_lock lock(inode_->rwlock);
    if (!writes_now()) return -EBADF;
    size_t remaining = fuse_buf_size(bufvec);
    if (remaining == 0) return 0;
    if (const int r = reopen_writer(); r < 0) return r;
    if (const int r = seek_writer_to_offset(offset); r < 0) return r;
    FixedBlockMemoryPool* pool = fs_->write_pool();
    const std::vector<void*> blocks = pool->allocate(1);
    // One pool block carries the whole request in turns: with blocks of 128 KiB, 300 KiB goes out
    // as 128, 128 and 44. Failures leave the loop by break, not return, so that the block gets
    // back to the pool.
    void* block = blocks.front();
    const size_t block_size = pool->block_size();
    ssize_t result = 0;
    while (remaining > 0) {
        const size_t chunk = std::min(remaining, block_size);
        // The target vector is built anew for each chunk, because the copy advances it as well as
        // the source.
        fuse_bufvec into = FUSE_BUFVEC_INIT(chunk);
        into.buf[0].mem = block;
        // Copies memory buffers and reads descriptor ones (with their seek
        // and retry flags), advancing the vector past what it took.
        const ssize_t filled = fuse_buf_copy(&into, bufvec, FUSE_BUF_NO_SPLICE);
        // Nothing copied while bytes are still due means the source ended early, which is reported
        // as -EIO.
        if (filled <= 0) {
            result = filled < 0 ? filled : -EIO;
            break;
        }
        const ssize_t written = writer_->write(block, size_t(filled));
        if (written < 0) {
            result = written;
            break;
        }
        if (written < filled) {
            ZLOG_ERROR("HDFS short write: copied=` written=`, data loss! path: `", filled, written, path());
            result = -EIO;
            break;
        }
        result += written;
        remaining -= size_t(filled);
        if (remaining == 0) finalize_write(size_t(result));
    }
    pool->deallocate(blocks);
    if (result < 0) writer_pos_ = -1;
    return result;
}

ssize_t HdfsFileHandle::pread(void* buf, size_t count, off_t offset) {
    if (!reader_) return -EBADF;
    ReadRef ref(fs_, inode_->nodeid);
    set_path(ref.path());
    // The shared lock keeps writers of the inode out but lets other handles read; the reader mutex
    // then guards this handle's single stream and its position.
    std::shared_lock lock(inode_->rwlock);
    std::lock_guard reading(reader_mutex_);
    if (offset != reader_pos_) {
        const int64_t r = reader_->seek(offset);
        if (r < 0) {
            ZLOG_ERROR("Failed to seek HDFS file: `, offset: `, ret: `", path(), offset, r);
            reader_pos_ = -1;
            return r;
        }
        reader_pos_ = offset;
    }
    if (count == 0) return 0;
    // The stream may answer nothing before the end it has: that is read once
    // more, and then fails the read rather than pass a short file as whole.
    const int64_t end = inode_->size;
    bool nothing_before = false;
    size_t done = 0;
    // With size 3000, a read of 4096 bytes at 0 gets 3000, then 0 at the end, and returns 3000.
    // With size 5000, the first empty answer at 3000 is tried again and a second in a row gives
    // -EIO; bytes in between reset the count.
    while (done < count) {
        const ssize_t n = reader_->read(static_cast<char*>(buf) + done, count - done);
        if (n < 0) {
            ZLOG_ERROR("Failed to read HDFS file: `, offset: `, count: `, ret: `", path(), offset, count, n);
            // The unknown position makes the next read seek, whatever its offset.
            reader_pos_ = -1;
            return n;
        }
        if (n == 0 && offset + int64_t(done) >= end) break;
        if (n == 0 && nothing_before) {
            ZLOG_ERROR("HDFS file ` gave no bytes at ` before its end `", path(), offset + int64_t(done), end);
            reader_pos_ = -1;
            return -EIO;
        }
        nothing_before = n == 0;
        done += size_t(n);
    }
    reader_pos_ += int64_t(done);
    return ssize_t(done);
}

int HdfsFileHandle::fdatasync() {
    const int access = flags_ & O_ACCMODE;
    if (access != O_WRONLY && access != O_RDWR) return 0;
    ReadRef ref(fs_, inode_->nodeid);
    set_path(ref.path());
    std::unique_lock lock(inode_->rwlock);
    if (!writer_ || !dirty_) return 0;
    if (inode_->stale) {
        ZLOG_INFO("skip flush for deleted HDFS file: `", path());
        return 0;
    }
    // The handle stays dirty after a flush, since only close_writer takes it off the inode's
    // count.
    const int r = writer_->flush();
    if (r < 0) ZLOG_ERROR("Failed to fdatasync HDFS file: `, ret: `", path(), r);
    return r;
}

// Only the part past the current size is allocated: with size 1000, offset 4000 and length 1000,
// the store is asked for 4000 bytes from 1000, so the gap is covered too. A range that ends within
// the file changes nothing.
int HdfsFileHandle::fallocate(off_t offset, off_t length) {
    const int64_t end = int64_t(offset) + int64_t(length);
    const int64_t size = current_size();
    if (size >= end) return 0;
    if (inode_->stale) return -ESTALE;  // its path may name another file by now
    if (const int r = reopen_writer(); r < 0) return r;
    // The stream gets the handle's present path, which may have changed since the stream was
    // opened.
    writer_->set_path(path());
    const int r = writer_->fallocate(size, end - size);
    if (r < 0) return r;
    inode_->size = end;
    return 0;
}

int HdfsFileHandle::ftruncate(off_t size) {
    const int64_t current = current_size();
    if (size == current) return 0;
    // Growing from 1000 to 1500 becomes an allocation of 500 bytes at 1000 and leaves the streams
    // open.
    if (size > current) return fallocate(current, size - current);
    if (inode_->stale) return -ESTALE;
    // Shrinking closes the streams and opens them again; a flock taken
    // through this handle stays held.
    if (const int r = close_streams(); r < 0) return r;
    closed_ = true;
    const std::string file = path();
    const int r = fs_->call_store([&](IObjStore* store) { return store->truncate_object(file, size_t(size)); });
    if (r < 0) return r;
    inode_->size = size;
    closed_ = false;
    // With O_TRUNC left in, the reopening would empty the file that was just cut to size.
    return open_streams(flags_ & ~O_TRUNC);
}

// Closes the writer early, so that a failure to store the data is returned here and not first at
// close(). The reader stays open, and a clean handle keeps its writer.
int HdfsFileHandle::end_writes() {
    ReadRef ref(fs_, inode_->nodeid);
    set_path(ref.path());
    std::unique_lock lock(inode_->rwlock);
    if (!dirty_) return 0;
    writes_ended_ = true;
    return close_writer();
}

// The dirty mark is taken back even when the stream's close fails, or the inode would stay dirty
// after its last handle. With two dirty handles the first close leaves the count at 1 and the
// inode dirty; the second clears it.
int HdfsFileHandle::close_writer() {
    if (!writer_) return 0;
    int result = 0;
    const int r = writer_->close();
    if (dirty_) {
        if (r < 0) {
            if (inode_->stale) {
                ZLOG_INFO("ignore close error for deleted HDFS file: `, ret: `", path(), r);
            } else {
                ZLOG_ERROR("Failed to close HDFS writer: `, ret: `", path(), r);
                result = r;
            }
        }
        dirty_ = false;
        // This handle added one to the count when it became dirty, so the count is at least 1
        // here.
        RELEASE_ASSERT(inode_->hdfs_dirty_count > 0);
        if (--inode_->hdfs_dirty_count == 0) inode_->dirty = false;
        inode_->data_changed = true;
        inode_->attr_time = 0;
    } else if (r < 0) {
        // No written bytes depend on an idle writer, so its failure is logged but not returned.
        ZLOG_WARN("Failed to close idle HDFS writer: `, ret: `", path(), r);
    }
    writer_.reset();
    return result;
}

// The result is the writer's alone; a reader that fails to close loses no data and is only logged.
int HdfsFileHandle::close_streams() {
    writes_ended_ = false;
    const int result = close_writer();
    if (reader_) {
        if (const int r = reader_->close(); r < 0) ZLOG_WARN("Failed to close HDFS reader: `, ret: `", path(), r);
        reader_.reset();
    }
    return result;
}

int HdfsFileHandle::close() {
    if (closed_) return 0;
    const int result = close_streams();
    // The flock is released after the streams are closed, so the next holder does not get it while
    // this handle's data is still being written out.
    if (lock_held_) {
        // A deleted or replaced file's path may name another file by now.
        if (!inode_->stale) {
            const std::string file = path();
            const uint64_t owner = lock_owner_;
            const int r = fs_->call_store(
                [&](IObjStore* store) { return store->set_lock(file, 0, 0, kUnlock, long(getpid()), owner); });
            if (r < 0) ZLOG_WARN("Failed to release flock on close: `, owner: `, ret: `", file, owner, r);
        }
        // The lock is forgotten even if the release failed or was skipped, and a failed release
        // does not change the result.
        set_flock(false, 0);
    }
    closed_ = true;
    return result;
}

}  // namespace ZelFileSystem
