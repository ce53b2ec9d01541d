// The permission gate of the HDFS backend. The kernel checks nothing there
// unless told to, so the store decides; objects of the object store carry no
// owner or mode, and the kernel checks the attributes the mount reports.

#include "store/user_group_mapping.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

int ZelFs::check_permission(PermOp op, Inode* inode, uid_t uid, gid_t gid) {
    if (options_.backend_type != ZelFsOptions::kHdfsBackend) return 0;
    struct stat st {};
    inode->fill_statbuf(&st);
    return obj_store_env_->get_obj_store_env(0).store->check_permission(op, &st, uid, gid);
}

int ZelFs::access(uint64_t ino, int mask, uid_t uid, gid_t gid) {
    if (options_.backend_type != ZelFsOptions::kHdfsBackend) return 0;
    struct stat st {};
    if (int r = getattr(ino, &st); r < 0) return r;
    return check_hdfs_access(st, mask, uid, gid);
}

}  // namespace ZelFileSystem
