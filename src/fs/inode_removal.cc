// An inode leaves the table here and nowhere else while the file system
// runs: once neither the kernel (lookups), nor the program (references), nor
// for a directory any child holds it.

#include <cerrno>

#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

int ZelFs::try_invalidate_inode(unsigned long nodeid, unsigned long n, bool recursive) {
    if (nodeid == kMountPointNodeId) return 0;
    // The pin keeps the inode alive between the locks below; only the call
    // that finds it free under all of them erases it.
    Inode* inode = get_inode_ref(nodeid, INODE_REF_PIN).inode;
    if (!inode) return -ESTALE;
    uint64_t parent_nodeid;
    if (n > 0) {
        std::unique_lock inode_lock(inode->rwlock);
        inode->decrement_lookupcnt(n);
        if (inode->lookup_cnt > 0) {
            drop_ref(inode);
            return 0;
        }
        parent_nodeid = inode->parent_nodeid;
    } else {
        std::shared_lock inode_lock(inode->rwlock);
        if (inode->lookup_cnt != 0) {
            drop_ref(inode);
            return 0;
        }
        parent_nodeid = inode->parent_nodeid;
    }

    Inode* parent_inode = get_inode_ref(parent_nodeid, INODE_REF_PIN).inode;
    bool erased = false;
    bool cascade = false;
    if (parent_inode) {
        std::unique_lock parent_lock(parent_inode->rwlock);
        std::unique_lock inode_lock(inode->rwlock);
        std::lock_guard table_lock(inodes_mutex_);
        --inode->ref_cnt;
        if (inode->can_be_invalidated()) {
            inodes_.erase(nodeid);
            if (!parent_inode->is_dir()) {
                ZLOG_ERROR("try_invalidate_inode: parent ` should be a dir", parent_nodeid);
            }
            RELEASE_ASSERT(parent_inode->is_dir());
            static_cast<DirInode*>(parent_inode)->erase_child_node(inode->name, nodeid);
            // The path keeps its number, and a time a program set, for its
            // next inode, unless its object is gone.
            if (!inode->stale && inode->parent_nodeid == parent_nodeid) {
                inode_numbers_.keep(parent_nodeid, inode->name, nodeid, inode->program_mtime);
            }
            erased = true;
        }
        // Our pin may have been the parent's last reference.
        cascade = --parent_inode->ref_cnt == 0 && recursive;
    } else {
        std::unique_lock inode_lock(inode->rwlock);
        std::lock_guard table_lock(inodes_mutex_);
        --inode->ref_cnt;
        if (inode->can_be_invalidated()) {
            inodes_.erase(nodeid);
            erased = true;
        }
    }
    if (erased) delete inode;
    if (cascade) try_invalidate_inode(parent_nodeid, 0, true);
    return 0;
}

}  // namespace ZelFileSystem
