// Size changes on the HDFS backend: by path through a short-lived stream or
// a truncation, through an open file's handle, and allocation. The object
// store has no allocation.

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "src/common/fuse_api.h"
#include "src/common/zelfs_log.h"
#include "src/fs/hdfs/hdfs_file_handle.h"
#include "src/fs/zelfs.h"
#include "store/raw_obj_handle.h"

namespace ZelFileSystem {

namespace {

void set_mtime_now(Inode* inode) { clock_gettime(CLOCK_REALTIME, &inode->mtime); }

// The word in fh was made from an IFileHandleFuseLL pointer, so it is turned back into that type
// before the downcast. Nothing is checked here: fh must be non-zero and belong to a handle of this
// backend.
HdfsFileHandle* hdfs_handle_of(uint64_t fh) {
    return static_cast<HdfsFileHandle*>(reinterpret_cast<IFileHandleFuseLL*>(fh));
}

}  // namespace

// Resizes by path when setattr brings no open handle. The cached inode->size picks the way: from
// 100 to 250 a temporary writer stream allocates 150 bytes at offset 100, while from 250 to 100
// the store truncates the object. The cached size and mtime change only after that call succeeds,
// so a failure leaves them as they were.
int ZelFs::do_hdfs_setattr_size(uint64_t nodeid, Inode* inode, const std::string& path, int64_t new_size,
                                uid_t uid, gid_t gid) {
    if (inode->is_dir()) return -EISDIR;
    if (const int r = check_permission(PERM_OP_TRUNCATE, inode, uid, gid); r < 0) return r;
    const int64_t old_size = inode->size;
    // Comes after the permission check, so a caller without the right gets the error even when the
    // size would stay the same. mtime is left alone.
    if (new_size == old_size) return 0;
    if (old_size < new_size) {
        RawObjHandle* raw = nullptr;
        int r = call_store([&](IObjStore* store) { return store->open_object(path, O_WRONLY, 0777, &raw); });
        if (r < 0) {
            ZLOG_ERROR("Failed to open for fallocate, nodeid: `, ret: `", nodeid, r);
            return r;
        }
        // Takes ownership at once, so the stream is freed whether or not the allocation succeeds.
        std::unique_ptr<RawObjHandle> stream(raw);
        r = stream->fallocate(old_size, new_size - old_size);
        if (r < 0) {
            ZLOG_ERROR("Failed to fallocate, nodeid: `, offset: `, len: `, r: `", nodeid, old_size,
                       new_size - old_size, r);
        } else {
            inode->size = new_size;
            set_mtime_now(inode);
        }
        if (const int c = stream->close(); c < 0) ZLOG_ERROR("Failed to close raw handle, nodeid: `, r: `", nodeid, c);
        return r;
    }
    const int r = call_store([&](IObjStore* store) { return store->truncate_object(path, size_t(new_size)); });
    if (r < 0) {
        ZLOG_ERROR("Failed to truncate, nodeid: `, size: `, r: `", nodeid, new_size, r);
        return r;
    }
    static_cast<FileInode*>(inode)->data_changed = true;
    inode->size = new_size;
    set_mtime_now(inode);
    ZLOG_INFO("truncate success, nodeid: `, path: `, target_size: `", nodeid, path, new_size);
    return 0;
}

// Leaves the resizing to the open handle. The new size is not stored here: hdfs_setattr stats the
// store afterwards and updates the inode from the answer.
int ZelFs::do_hdfs_ftruncate(uint64_t nodeid, Inode* inode, const std::string& path, int64_t new_size,
                             fuse_file_info* fi, uid_t uid, gid_t gid) {
    if (!fi || !fi->fh) {
        ZLOG_ERROR("ftruncate called without file handle, nodeid: `", nodeid);
        return -EBADF;
    }
    if (const int r = check_permission(PERM_OP_FTRUNCATE, inode, uid, gid); r < 0) return r;
    HdfsFileHandle* handle = hdfs_handle_of(fi->fh);
    handle->set_path(path);
    if (const int r = handle->ftruncate(new_size); r < 0) return r;
    auto* file = static_cast<FileInode*>(inode);
    file->data_changed = true;
    file->attr_time = 0;
    ZLOG_INFO("ftruncate success, nodeid: `, target_size: `", nodeid, new_size);
    return 0;
}

int ZelFs::fallocate(uint64_t nodeid, off_t offset, off_t length, uint64_t fh) {
    if (options_.backend_type != ZelFsOptions::kHdfsBackend) return -EOPNOTSUPP;
    // Subtracting avoids the signed overflow that offset + length could cause. With length 10, an
    // offset of max - 10 passes and max - 5 gives -EFBIG. A length of zero or less skips the test,
    // as max - length could itself overflow.
    if (length > 0 && offset > std::numeric_limits<int64_t>::max() - length) return -EFBIG;
    return with_inode_write_locked(nodeid, [&](const InodeRef& ref) {
        // The handle raises the size itself, so growth is judged by the size
        // before it ran.
        const int64_t old_size = ref.inode->size;
        HdfsFileHandle* handle = hdfs_handle_of(fh);
        handle->set_path(ref.path);
        const int r = handle->fallocate(offset, length);
        const int64_t end = int64_t(offset) + int64_t(length);
        // Only growth counts: with size 100, offset 80 and length 50 end at 130 and raise the
        // size, while offset 0 and length 50 leave it at 100.
        if (r == 0 && old_size < end) {
            auto* file = static_cast<FileInode*>(ref.inode);
            file->size = end;
            file->data_changed = true;
            file->attr_time = 0;
        }
        return r;
    });
}

}  // namespace ZelFileSystem
