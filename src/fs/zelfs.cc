#include "src/fs/zelfs.h"

#include <time.h>

#include "src/common/zelfs_log.h"

namespace ZelFileSystem {

ZelFs::ZelFs(std::unique_ptr<IIdManager> id_manager, uint32_t backend_type)
    : id_manager_(std::move(id_manager)), backend_type_(backend_type) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    root_ = static_cast<DirInode*>(
        create_new_inode(kMountPointNodeId, "", 0, now, INODE_DIR, false, 0, nullptr, "", 0, 0, 0));
    root_->lookup_cnt = 1;  // the kernel never forgets the mount point
    inodes_.emplace(kMountPointNodeId, root_);
}

ZelFs::~ZelFs() {
    std::lock_guard lock(inodes_mutex_);
    ZLOG_INFO("Remained inodes number: `", inodes_.size());
    for (auto& [nodeid, inode] : inodes_) delete inode;
    inodes_.clear();
}

}  // namespace ZelFileSystem
