/*
 * Turns each call on an open file into calls on its reader and writer, and chooses the locks
 * around them. A read or pin first catches up with moves through follow_moves, then runs inside
 * in_current_version, which repeats it at most once after refreshing the reader's path and
 * version. Writes go through do_write, which loops until the writer no longer asks for a path.
 * Where both are needed, the path reference is taken before the inode lock. The handle starts with
 * one reference and a pin that returns bytes adds another, so close alone frees nothing.
 */
#include "src/fs/read/zel_file_handle.h"

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "src/common/fuse_api.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

IFileHandleFuseLL* create_zel_file_handle(ZelFs* fs, std::string_view path, FileInode* inode, int flags) {
    std::unique_ptr<IWriter> writer;
    // O_RDONLY is 0, so any other access mode leaves a non-zero value here and gets a writer.
    if (flags & O_ACCMODE) writer = create_zel_writer(fs, path, inode, flags, false);
    auto reader = create_zel_reader(fs, path, inode, fs->options().prefetch_concurrency != 0);
    return new ZelFileHandle(fs, inode, std::move(reader), std::move(writer));
}

ZelFileHandle::ZelFileHandle(ZelFs* fs, FileInode* inode, std::unique_ptr<IReader> reader,
                             std::unique_ptr<IWriter> writer)
    : fs_(fs),
      inode_(inode),
      path_generation_(inode->path_generation.load()),
      reader_(std::move(reader)),
      writer_(std::move(writer)) {
    RELEASE_ASSERT(reader_ != nullptr);
}

ZelFileHandle::~ZelFileHandle() {
    writer_.reset();
    reader_.reset();
}

bool ZelFileHandle::tracks_dirty_fh() const { return fs_->writer_mode() != ZelFs::WRITER_RANDOM; }

void ZelFileHandle::claim_dirty_fh() {
    // Whatever the byte count: a write that took nothing may still have
    // left the writer dirty, and a later write through another handle must
    // find the handle that holds it.
    if (tracks_dirty_fh() && writer_->get_is_dirty() && inode_->dirty_fh == nullptr) inode_->dirty_fh = this;
}

int ZelFileHandle::open() {
    if (!writer_) return 0;
    const int r = writer_->open();
    if (r < 0) return r;
    // The writer may already be dirty after its open, before any write, so the claim can't wait
    // for do_write.
    claim_dirty_fh();
    return 0;
}

int ZelFileHandle::close() {
    if (closed_) return -EBADF;
    closed_ = true;
    reader_->close();
    if (!writer_) return 0;
    // The flush result is kept across the writer's close and returned last. Even when the flush
    // fails, the writer is closed and dirty_fh cleared, so the inode doesn't go on naming a closed
    // handle.
    const int r = writer_->flush_at_release();
    writer_->close();
    if (tracks_dirty_fh() && inode_->dirty_fh == this) inode_->dirty_fh = nullptr;
    return r;
}

void ZelFileHandle::abandon() {
    closed_ = true;
    reader_->close();
    if (writer_) {
        writer_->abandon();
        writer_->close();
    }
    if (tracks_dirty_fh() && inode_->dirty_fh == this) inode_->dirty_fh = nullptr;
    // Has to come last: with no pins outstanding this deletes the handle, and no member may be
    // touched afterwards.
    release();
}

void ZelFileHandle::release() {
    // fetch_sub returns the count before the subtraction. With one pin outstanding the count is 2:
    // release leaves 1, and the handle lives on until unpin sees that 1 and deletes it.
    if (refcnt_.fetch_sub(1) == 1) delete this;
}

int ZelFileHandle::fdatasync() {
    if (!writer_) return 0;
    InodeRef ref = fs_->get_inode_ref(inode_->nodeid, ZelFs::INODE_REF_READ);
    int r;
    {
        std::unique_lock lock(inode_->rwlock);
        r = writer_->flush();
    }
    fs_->return_inode_ref(ref);
    return r;
}

bool ZelFileHandle::refuse_dirty_read(size_t count, off_t offset) {
    // Through any descriptor: a reader of its own would find no object yet,
    // or the one being replaced.
    if (!fs_->unreadable_while_written(inode_)) return false;
    ZLOG_EVERY_1000(ERROR, "Fail to read dirty file: `, offset: `, count: `", reader_->get_path(), offset, count);
    return true;
}

ssize_t ZelFileHandle::pread_under_lock(void* buf, size_t count, off_t offset) {
    std::shared_lock lock(inode_->rwlock);
    if (refuse_dirty_read(count, offset)) return -EBUSY;
    return reader_->pread_rlocked(buf, count, offset);
}

void ZelFileHandle::follow_moves() {
    // Read before the path is fetched. If the file moves again in between, the older number is
    // stored with the newer path and the next call merely fetches once more; read afterwards, it
    // could mark an old path as current.
    const uint32_t seen = inode_->path_generation.load();
    if (seen == path_generation_.load()) return;
    InodeRef ref = fs_->get_inode_ref(inode_->nodeid, ZelFs::INODE_REF_READ);
    if (ref.inode) {
        reader_->set_path(ref.path);
        path_generation_.store(seen);
    }
    fs_->return_inode_ref(ref);
}

template <typename Attempt>
ssize_t ZelFileHandle::in_current_version(Attempt attempt) {
    ssize_t r = attempt();
    if (r != kObjectNotFound && r != kEtagMismatch) return r;
    // The file may have moved or changed since the reader learnt its path
    // and version.
    InodeRef ref = fs_->get_inode_ref(inode_->nodeid, ZelFs::INODE_REF_READ);
    if (!ref.inode) return -ESTALE;
    bool changed;
    {
        std::shared_lock lock(inode_->rwlock);
        changed = reader_->refresh_version(ref.path);
    }
    // When nothing changed, a repeat would ask for the same version again, so r keeps its first
    // code and is turned into an errno below.
    if (changed) r = attempt();
    fs_->return_inode_ref(ref);
    if (r == kObjectNotFound) return -ENOENT;
    if (r == kEtagMismatch) return -EIO;
    return r;
}

ssize_t ZelFileHandle::pread(void* buf, size_t count, off_t offset) {
    // Whatever now holds the old name is another file.
    follow_moves();
    return in_current_version([&] {
        ssize_t r = pread_under_lock(buf, count, offset);
        if (r == kReadOutsideLock) r = reader_->pread(buf, count, offset);
        return r;
    });
}

ssize_t ZelFileHandle::pin(off_t offset, size_t count, PinnedRange* out) {
    follow_moves();
    // Each attempt starts from an empty range, so a failed first one leaves nothing behind in *out
    // for the second.
    const ssize_t r = in_current_version([&] {
        *out = PinnedRange{};
        ssize_t pinned;
        {
            std::shared_lock lock(inode_->rwlock);
            pinned = reader_->pin_rlocked(offset, count, out);
        }
        if (pinned == kPinOutsideLock) pinned = reader_->pin(offset, count, out);
        return pinned;
    });
    // The matching unpin gives this reference back.
    if (r > 0) refcnt_.fetch_add(1);
    return r;
}

void ZelFileHandle::unpin(off_t offset, size_t count) {
    reader_->unpin(offset, count);
    release();
}

ssize_t ZelFileHandle::pwrite(const void* buf, size_t count, off_t offset) {
    return do_write(count, offset, buf, nullptr);
}

ssize_t ZelFileHandle::write_buf(fuse_bufvec* bufvec, off_t offset) {
    // Every entry counts, wherever the vector's cursor stands.
    size_t count = 0;
    for (size_t i = 0; i < bufvec->count; ++i) count += bufvec->buf[i].size;
    return do_write(count, offset, nullptr, bufvec);
}

ssize_t ZelFileHandle::do_write(size_t count, off_t offset, const void* buf, fuse_bufvec* bufvec) {
    if (!writer_) return -EOPNOTSUPP;
    if (count == 0) return 0;
    InodeRef ref;
    const std::string* path = nullptr;
    ssize_t r;
    for (;;) {
        {
            std::unique_lock lock(inode_->rwlock);
            r = writer_->pwrite(count, offset, buf, bufvec, path);
            if (r != kWriterNeedsPath) {
                claim_dirty_fh();
                // New bytes are newer than any time a program set.
                if (r > 0) inode_->end_program_mtime();
                break;
            }
        }
        // The inode lock comes after the path reference, so let go of it
        // before taking one.
        fs_->return_inode_ref(ref);
        ref = fs_->get_inode_ref(inode_->nodeid, ZelFs::INODE_REF_READ);
        // Points into ref, which therefore stays held across the retried pwrite and is given back
        // only after the loop or just before another is fetched.
        path = &ref.path;
    }
    fs_->return_inode_ref(ref);
    return r;
}

}  // namespace ZelFileSystem
