// What the mount shows of a file after a close that failed: the object the
// bucket holds, in the mount and in the kernel's caches alike, so that the
// next rewrite starts from it.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

bool ZelFs::show_stored_object(FileInode* file, const std::string& path) {
    // A writer that still holds changes (another handle of a random-write
    // file) shows its own view; a removed file has no object to show.
    if (file->dirty || file->hidden || file->stale) return false;
    struct stat st {};
    std::string etag;
    const int r = call_store([&](IObjStore* store) { return store->stat(path, &st, &etag); });
    if (r == 0) {
        refresh_inode_from_store(file, st, etag);
    } else {
        // The next request asks the store again.
        ZLOG_WARN("after a failed close of `, nodeid `, its object could not be looked at: r `", path, file->nodeid,
                  r);
        file->attr_time = 0;
    }
    return true;
}

void ZelFs::forget_kernel_view(uint64_t nodeid) {
    std::lock_guard lock(session_mutex);
    if (!session) return;
    const int r = fuse_lowlevel_notify_inval_inode(session, nodeid, 0, 0);
    // ENOENT: the kernel holds nothing of the inode.
    if (r < 0 && r != -ENOENT) ZLOG_WARN("fuse_lowlevel_notify_inval_inode (`), r `", nodeid, r);
}

}  // namespace ZelFileSystem
