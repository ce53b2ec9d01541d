// Attribute changes on the object store: objects there keep only a size and a
// modification time, so a modification time lives in memory until the next
// refresh, a size change replaces the object, and owners, modes and access
// times are accepted without effect. The HDFS backend keeps them all.

#include <sys/uio.h>

#include <cerrno>
#include <string>

#include "src/common/fuse_api.h"
#include "src/common/zelfs_log.h"
#include "src/fs/write/zel_writer.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

int ZelFs::setattr(uint64_t nodeid, struct stat* stbuf, int to_set, fuse_file_info* fi, uid_t uid, gid_t gid) {
    return with_inode_write_locked(nodeid, [&](const InodeRef& ref) {
        if (options_.backend_type == ZelFsOptions::kHdfsBackend) return hdfs_setattr(ref, stbuf, to_set, fi, uid, gid);
        return setattr_locked(ref, stbuf, to_set);
    });
}

int ZelFs::setattr_locked(const InodeRef& ref, struct stat* stbuf, int to_set) {
    Inode* inode = ref.inode;
    // The kernel sends every ftruncate as a size together with a modification
    // time, so the size is applied first even when a time comes with it.
    if (to_set & FUSE_SET_ATTR_SIZE) {
        const int r = setattr_size_locked(ref, stbuf);
        if (r < 0) return r;
    }
    if (to_set & FUSE_SET_ATTR_MTIME) {
        inode->update_attr(inode->size, stbuf->st_mtim, timespec{});
        inode->keep_program_mtime(stbuf->st_mtim, options_.attr_timeout);
    }
    inode->fill_statbuf(stbuf);
    return 0;
}

int ZelFs::setattr_size_locked(const InodeRef& ref, const struct stat* stbuf) {
    Inode* inode = ref.inode;
    if (inode->is_dir()) return -EISDIR;
    auto* file = static_cast<FileInode*>(inode);
    if (writer_mode_ == WRITER_RANDOM) {
        RELEASE_ASSERT(stbuf->st_size >= 0);
        if (stbuf->st_size == inode->size) return 0;
        return random_write_truncate(file, ref.path, static_cast<uint64_t>(stbuf->st_size));
    }
    if (stbuf->st_size != 0) {
        ZLOG_WARN("nodeid ` truncate to non-zero is not supported.", inode->nodeid);
        return -EOPNOTSUPP;
    }
    if (inode->size == 0) return 0;
    if (file->dirty) {
        ZLOG_ERROR("nodeid ` is dirty, cannot be truncated", inode->nodeid);
        return -EBUSY;
    }
    return truncate_inode_data(inode, ref.path, 0);
}

int ZelFs::truncate_inode_data(Inode* inode, const std::string& path, int64_t to_size) {
    if (inode->is_dir()) return -EISDIR;
    if (to_size != 0) {
        ZLOG_ERROR("to_size == `, which should be 0", to_size);
        RELEASE_ASSERT(to_size == 0);
    }
    const bool appendable = writer_mode_ == WRITER_APPENDABLE;
    struct stat st {};
    const int r = call_store([&](IObjStore* store) -> int {
        if (appendable) {
            // An appendable object cannot be rewritten in place: a new empty
            // one takes its name.
            const int d = store->delete_object(path);
            if (d < 0) {
                ZLOG_ERROR("Failed to unlink file: `, nodeid: ` r: `", path, inode->nodeid, d);
                return d;
            }
        }
        const ssize_t written = put_empty_object(store, path);
        if (written < 0) {
            ZLOG_ERROR("Failed to upload file: `, nodeid: ` r: `", path, inode->nodeid, written);
            return static_cast<int>(written);
        }
        return store->stat(path, &st, nullptr);
    });
    if (r < 0) return r;
    auto* file = static_cast<FileInode*>(inode);
    file->data_changed = true;
    file->etag.clear();
    inode->update_attr(0, st.st_mtim, st.st_atim);
    return 0;
}

ssize_t ZelFs::put_empty_object(IObjStore* store, const std::string& path) {
    iovec empty{nullptr, 0};
    uint64_t crc = 0;
    if (writer_mode_ == WRITER_APPENDABLE) return store->append_object(path, &empty, 1, 0, &crc, false);
    return store->put_object(path, &empty, 1, &crc, 0755);
}

int ZelFs::store_unstored_file(FileInode* file, const std::string& path) {
    if (!file->unstored) return 0;
    const ssize_t r = call_store([&](IObjStore* store) { return put_empty_object(store, path); });
    if (r < 0) {
        ZLOG_ERROR("fail to store created file `, nodeid: `, r: `", path, file->nodeid, r);
        return int(r);
    }
    ZLOG_INFO("stored created file ` empty, nodeid: `", path, file->nodeid);
    file->unstored = false;
    return 0;
}

int ZelFs::store_created_file_at_close(FileInode* file, const std::string& path) {
    if (file->hidden || file->stale) return 0;
    const int r = store_unstored_file(file, path);
    if (r < 0) {
        // Tried once: the close reports the failure, and the file is not
        // stored later behind its back. Not in the store, it is not shown
        // as current either: the next request asks the store.
        file->unstored = false;
        file->attr_time = 0;
    }
    return r;
}

int ZelFs::random_write_truncate(FileInode* inode, const std::string& path, uint64_t new_size) {
    if (new_size > options_.random_write_max_file_size) {
        ZLOG_ERROR("truncate exceeds max file size `: file: ` nodeid `, new_size `",
                   options_.random_write_max_file_size, path, inode->nodeid, new_size);
        return -EFBIG;
    }
    // Open writers of a dirtied file keep the data and upload it themselves.
    const bool flush_after = inode->rw_ctx == nullptr || !inode->dirty;
    std::unique_ptr<IWriter> writer = create_zel_writer(this, path, inode, 0, false);
    if (!writer) return -ENOSYS;  // this build has no random writer
    int r = writer->open();
    if (r < 0) {
        ZLOG_ERROR("random truncate: open failed, nodeid `, r `", inode->nodeid, r);
        return r;
    }
    r = writer->truncate(new_size);
    if (r == 0 && flush_after) {
        r = writer->flush();
        if (r < 0) ZLOG_ERROR("random truncate: flush failed, nodeid `, r `", inode->nodeid, r);
    }
    writer->close();
    return r;
}

}  // namespace ZelFileSystem
