#include "src/fs/zelfs.h"

#include <time.h>

#include "src/common/zelfs_log.h"

namespace ZelFileSystem {

ZelFs::ZelFs(const ZelFsOptions& options, std::unique_ptr<IIdManager> id_manager)
    : options_(options), id_manager_(std::move(id_manager)) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    root_ = static_cast<DirInode*>(
        create_new_inode(kMountPointNodeId, "", 0, now, INODE_DIR, false, 0, nullptr, "", 0, 0, 0));
    root_->lookup_cnt = 1;  // the kernel never forgets the mount point
    inodes_.emplace(kMountPointNodeId, root_);
    Attribute::DEFAULT_GID = options_.gid;
    Attribute::DEFAULT_UID = options_.uid;
    Attribute::DEFAULT_DIR_MODE = options_.dir_mode;
    Attribute::DEFAULT_FILE_MODE = options_.file_mode;
}

ZelFs::~ZelFs() {
    std::lock_guard lock(inodes_mutex_);
    ZLOG_INFO("Remained inodes number: `", inodes_.size());
    for (auto& [nodeid, inode] : inodes_) delete inode;
    inodes_.clear();
}

}  // namespace ZelFileSystem
