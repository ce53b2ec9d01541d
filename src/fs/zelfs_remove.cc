// Removal of names: the object goes from the store and the inode turns
// stale; it stays in the table until the kernel forgets it.

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

int ZelFs::unlink(uint64_t parent, std::string_view name, uid_t uid, gid_t gid) {
    ZLOG_INFO("unlink. parent: `, name `", parent, name);
    ParentRef ref = get_inode_ref(parent, name);
    if (!ref.parent) return -ESTALE;
    const int r = unlink_locked(ref, name, uid, gid);
    return_inode_ref(ref);
    return r;
}

int ZelFs::unlink_locked(const ParentRef& ref, std::string_view name, uid_t uid, gid_t gid) {
    DirInode* dir = ref.parent;
    std::unique_lock dir_lock(dir->rwlock);
    if (dir->stale) return -ESTALE;
    Inode* child = dir->find_child_node(name);
    if (!child) {
        ZLOG_ERROR("no child named ` for dir `", name, dir->nodeid);
        return -ENOENT;
    }
    std::unique_lock child_lock(child->rwlock);
    if (child->stale) {
        ZLOG_ERROR("unlink: stale child ` of `", name, dir->nodeid);
        return -ESTALE;
    }
    const std::string path = join_paths(ref.path, std::string(name));
    if (options_.backend_type == ZelFsOptions::kHdfsBackend) {
        struct stat st {};
        child->fill_statbuf(&st);
        const int r = call_store(
            [&](IObjStore* store) { return store->check_permission(PERM_OP_UNLINK, &st, uid, gid); });
        if (r < 0) return r;
    }
    // Open handles keep working on the file under a hidden name, as on a
    // local file system; the last release deletes it.
    if (hides_when_removed(child)) return hide_inode(dir, child, ref.path);
    const int r = call_store([&](IObjStore* store) { return store->delete_object(path); });
    // Gone already is gone.
    if (r < 0 && r != -ENOENT) {
        ZLOG_ERROR("fail to delete ` on the cloud", path);
        return r;
    }
    std::lock_guard table(inodes_mutex_);
    child->stale = true;
    return 0;
}

int ZelFs::rmdir(uint64_t parent, std::string_view name) {
    ZLOG_INFO("rmdir. parent: `, name `", parent, name);
    ParentRef ref = get_inode_ref(parent, name);
    if (!ref.parent) return -ESTALE;
    // Files removed while open do not keep their directory, as on a local
    // file system.
    int r = move_hidden_files_aside(ref, name);
    if (r == 0) r = rmdir_locked(ref, name);
    return_inode_ref(ref);
    return r;
}

int ZelFs::rmdir_locked(const ParentRef& ref, std::string_view name) {
    DirInode* dir = ref.parent;
    // Shared: removals of different directories here may run together.
    std::shared_lock dir_lock(dir->rwlock);
    if (dir->stale) return -ESTALE;
    Inode* child = dir->find_child_node(name);
    if (!child) {
        ZLOG_ERROR("no child named ` for dir `", name, dir->nodeid);
        return -ENOENT;
    }
    if (!child->is_dir()) {
        ZLOG_ERROR("parent: `, name: `, is not a dir", dir->nodeid, name);
        return -ENOTDIR;
    }
    std::unique_lock child_lock(child->rwlock);
    if (child->stale) return -ESTALE;
    std::string first_live;
    if (!static_cast<DirInode*>(child)->is_dir_empty(&first_live)) {
        ZLOG_ERROR("fail to remove nonempty dir named ` of parent `, whose children includes: `", name,
                   dir->nodeid, first_live);
        return -ENOTEMPTY;
    }
    const std::string path = join_paths(ref.path, std::string(name));
    // Objects that were never looked up have no inode: without this listing
    // only the directory's own object would go and the rest would stay.
    bool empty = true;
    if (int r = call_store([&](IObjStore* store) { return store->is_dir_empty(path, empty); }); r < 0) {
        ZLOG_ERROR("fail to list dir ` on the cloud with error code `", path, r);
        return r;
    }
    if (!empty) {
        ZLOG_ERROR("fail to remove nonempty dir named ` of parent `, whose children includes: `", name,
                   dir->nodeid, "objects in the store");
        return -ENOTEMPTY;
    }
    const std::string key = add_backslash(path);
    if (int r = call_store([&](IObjStore* store) { return store->delete_object(key); }); r < 0) {
        ZLOG_ERROR("fail to delete dir ` on the cloud with error code `", path, r);
        return r;
    }
    std::lock_guard table(inodes_mutex_);
    child->stale = true;
    return 0;
}

}  // namespace ZelFileSystem
