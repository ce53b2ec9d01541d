// Open files: open builds and counts a handle, the data operations forward to
// it, release closes it and lets the file's data cache and hidden object go
// with the last handle.

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "metrics/metrics_node.h"
#include "src/common/zelfs_log.h"
#include "src/fs/read/cache.h"
#include "src/fs/hdfs/hdfs_file_handle.h"
#include "src/fs/read/zel_file_handle.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

IFileHandleFuseLL* handle_of(uint64_t fh) { return reinterpret_cast<IFileHandleFuseLL*>(fh); }

}  // namespace

IFileHandleFuseLL* ZelFs::create_file_handle(std::string_view path, FileInode* inode, int flags, mode_t mode) {
    if (options_.backend_type == ZelFsOptions::kHdfsBackend) return new HdfsFileHandle(this, path, inode, flags, mode);
    return create_zel_file_handle(this, path, inode, flags);
}

int ZelFs::open(uint64_t ino, int flags, uint64_t* fh, bool* keep_cache) {
    InodeRef ref = get_inode_ref(ino, INODE_REF_READ);
    if (!ref.inode) return -ESTALE;
    if (ref.inode->is_dir()) {
        ZLOG_ERROR("open: nodeid ` is a directory", ino);
        RELEASE_ASSERT(!ref.inode->is_dir());
    }
    auto* inode = static_cast<FileInode*>(ref.inode);
    const int r = open_locked(ref.path, inode, flags, fh, keep_cache);
    return_inode_ref(ref);
    return r;
}

int ZelFs::open_locked(const std::string& path, FileInode* inode, int flags, uint64_t* fh, bool* keep_cache) {
    std::unique_lock lock(inode->rwlock);
    if (inode->stale) return -ESTALE;
    if (options_.close_to_open && !inode->dirty && !inode->unstored) {
        // Another client may have changed the object since the last open.
        struct stat st {};
        std::string etag;
        const int r = call_store([&](IObjStore* store) { return store->stat(path, &st, &etag); });
        if (r < 0) {
            ZLOG_ERROR("fail to open ` on the cloud with r `", path, r);
            if (r == -ENOENT) mark_inode_stale_if_needed(inode, false);
            return r;
        }
        inode->invalidate_data_cache_if_needed(st, etag);
        inode->etag = std::move(etag);
        inode->update_attr(st.st_size, st.st_mtim, st.st_atim);
        resync_randwrite_remote_size(inode);
    }
    if (inode->data_changed) evict_inode_cache(inode);
    const bool random_write = writer_mode_ == WRITER_RANDOM;
    if (inode->open_ref_cnt == 0 && options_.prefetch_concurrency != 0 &&
        (data_cache_enabled() || random_write)) {
        inode->data_cache = create_inode_cache();
    }
    if ((flags & O_TRUNC) && !random_write && inode->dirty && inode->size != 0) {
        ZLOG_ERROR("file ` is being written, cannot be truncated", inode->nodeid);
        return -EBUSY;
    }
    mode_t mode = options_.file_mode & 0777;
    if (inode->posix_attr) mode = inode->posix_attr->mode & 0777;
    IFileHandleFuseLL* handle = create_file_handle(path, inode, flags, mode);
    const int r = handle->open();
    if (r < 0) {
        handle->release();
        return r;
    }
    if (flags & O_TRUNC) inode->end_program_mtime();
    track_open_handle(handle);
    *fh = reinterpret_cast<uint64_t>(handle);
    // Pages a streaming writer's writes left in the kernel's cache would
    // answer part of a read that the file refuses, cutting it short.
    *keep_cache = !inode->data_changed && !unreadable_while_written(inode);
    ++inode->open_ref_cnt;
    inode->data_changed = false;
    ZLOG_INFO("open file: `, nodeid: `, size: `, flags: `, read_only: `, truncate: `, append: `", path,
              inode->nodeid, inode->size, flags, (flags & O_ACCMODE) == O_RDONLY, (flags & O_TRUNC) != 0,
              (flags & O_APPEND) != 0);
    return 0;
}

void ZelFs::evict_inode_cache(FileInode* inode) {
    if (inode->data_cache) inode->data_cache = create_inode_cache();
}

ssize_t ZelFs::read(uint64_t, uint64_t fh, size_t size, off_t off, ReadReply reply) {
    IFileHandleFuseLL* handle = handle_of(fh);
    // The pin, the read, their read-ahead and the refills they wait for
    // share one time budget.
    RequestTimeBudget budget;
    PinnedRange pinned;
    ssize_t r = handle->pin(off, size, &pinned);
    if (r > 0) {
        reply(pinned.pieces, pinned.count);
        handle->unpin(off, size_t(r));
        return r;
    }
    if (pinned.fetch_failed) return r;
    static thread_local Metric::MetricsNode node("pread", Metric::MetricsType::internal);
    Metric::MetricsLatencyHelper timed(&node);
    // The reply hands the kernel this very memory, so every path below must
    // give it back only after the reply.
    const bool pooled = read_pool_ && size <= read_pool_->block_size();
    void* buf = nullptr;
    if (pooled) {
        buf = read_pool_->allocate(1).front();
    } else if (posix_memalign(&buf, 4096, size ? size : 1) != 0) {
        return -ENOMEM;
    }
    r = handle->pread(buf, size, off);
    if (r >= 0) {
        const iovec read{buf, size_t(r)};
        reply(&read, 1);
    }
    if (pooled) {
        read_pool_->deallocate({&buf, 1});
    } else {
        free(buf);
    }
    return r;
}

ssize_t ZelFs::write(uint64_t, uint64_t fh, const char* buf, size_t size, off_t off) {
    return handle_of(fh)->pwrite(buf, size, off);
}

ssize_t ZelFs::write_buf(uint64_t, uint64_t fh, fuse_bufvec* bufv, off_t off) {
    return handle_of(fh)->write_buf(bufv, off);
}

int ZelFs::flush(uint64_t ino, uint64_t fh) {
    // An HDFS stream tells whether its writes landed when it is closed: the
    // close(2) that flushes is where the program hears it.
    if (options_.backend_type == ZelFsOptions::kHdfsBackend) {
        return static_cast<HdfsFileHandle*>(handle_of(fh))->end_writes();
    }
    const int r = handle_of(fh)->fsync();
    // A created file that no writer took over is stored by its first close,
    // which can report a failure; its release cannot.
    InodeRef ref = get_inode_ref(ino, INODE_REF_READ);
    int stored = 0;
    bool shown = false;
    if (ref.inode) {
        auto* file = static_cast<FileInode*>(ref.inode);
        std::unique_lock lock(file->rwlock);
        stored = store_created_file_at_close(file, ref.path);
        if (r < 0 || stored < 0) shown = show_stored_object(file, ref.path);
    }
    return_inode_ref(ref);
    if (shown) forget_kernel_view(ino);
    return r < 0 ? r : stored;
}

int ZelFs::fsync(uint64_t, uint64_t fh, bool datasync) {
    return datasync ? handle_of(fh)->fdatasync() : handle_of(fh)->fsync();
}

int ZelFs::release(uint64_t ino, uint64_t fh) {
    InodeRef ref = get_inode_ref(ino, INODE_REF_READ);
    IFileHandleFuseLL* handle = handle_of(fh);
    RELEASE_ASSERT(handle);
    FileInode* inode = handle->get_inode();
    int r;
    bool last_of_hidden;
    bool shown = false;
    {
        std::unique_lock lock(inode->rwlock);
        // A file renamed while open is closed under its current name.
        if (options_.backend_type == ZelFsOptions::kHdfsBackend && ref.inode) {
            static_cast<HdfsFileHandle*>(handle)->set_path(ref.path);
        }
        --inode->open_ref_cnt;
        last_of_hidden = inode->open_ref_cnt == 0 && inode->hidden;
        r = handle->close();
        if (r < 0) {
            ZLOG_ERROR("fail to close file, nodeid: `, error: `", ino, r);
            inode->data_changed = true;
        } else {
            ZLOG_INFO("release file, nodeid: `", ino);
        }
        if (inode->open_ref_cnt == 0) {
            inode->data_cache.reset();
            // A created file stays even when nothing was written to it.
            if (ref.inode) {
                const int stored = store_created_file_at_close(inode, ref.path);
                if (r == 0) r = stored;
            }
        }
        if (r < 0 && ref.inode && options_.backend_type != ZelFsOptions::kHdfsBackend) {
            shown = show_stored_object(inode, ref.path);
        }
    }
    if (last_of_hidden) delete_hidden_inode(inode, ref.path);
    untrack_open_handle(handle);
    handle->release();
    return_inode_ref(ref);
    if (shown) forget_kernel_view(ino);
    return r;
}

}  // namespace ZelFileSystem
