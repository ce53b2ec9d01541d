// Attributes from memory while they are fresh, otherwise from one stat of
// the store; what the kernel forgets; and inodes whose objects vanished.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/common/fault_injector.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

int ZelFs::getattr(uint64_t nodeid, struct stat* st) {
    if (nodeid == kMountPointNodeId) {
        // The mount point has nothing in the store to ask about.
        std::shared_lock lock(root_->rwlock);
        root_->fill_statbuf(st);
        return 0;
    }
    // The stat of the file, and of the name as a directory when it is none,
    // share one time budget.
    RequestTimeBudget budget;
    bool second_pass = false;
    for (;;) {
        InodeRef ref = get_inode_ref(nodeid, second_pass ? INODE_REF_WRITE : INODE_REF_READ);
        if (!ref.inode) return -ESTALE;
        bool again = false;
        const int r = getattr_locked(ref, second_pass, st, &again);
        return_inode_ref(ref);
        if (!again) return r;
        second_pass = true;
    }
}

int ZelFs::getattr_locked(const InodeRef& ref, bool second_pass, struct stat* st, bool* again) {
    Inode* inode = ref.inode;
    {
        std::shared_lock lock(inode->rwlock);
        if (inode->stale) return -ESTALE;
        // A dirty file always ends here: a file being written reports the
        // writer's size, never an older one from the store.
        if (inode->is_attr_valid(options_.attr_timeout)) {
            inode->fill_statbuf(st);
            return 0;
        }
    }
    // The write lock is held across the store request, so concurrent
    // getattrs of the inode queue behind it and then find fresh attributes;
    // a wait for it is a wait for the store, and counts against this
    // request's time.
    start_store_clock();
    std::unique_lock lock(inode->rwlock);
    if (inode->stale) return -ESTALE;
    if (inode->is_attr_valid(options_.attr_timeout)) {
        inode->fill_statbuf(st);
        return 0;
    }
    struct stat remote{};
    std::string etag;
    int r = call_store([&](IObjStore* store) { return store->stat(ref.path, &remote, &etag); });
    if (r == 0 && Inode::mode_to_inode_type(remote.st_mode) != inode->type) {
        ZLOG_ERROR("inode type changed for ` from ` to `", ref.path, Inode::inode_type_to_string(inode->type),
                   Inode::inode_type_to_string(Inode::mode_to_inode_type(remote.st_mode)));
        r = -ENOENT;
    }
    if (r == 0) {
        refresh_inode_from_store(inode, remote, etag);
        inode->fill_statbuf(st);
        return 0;
    }
    ZLOG_ERROR("[getattr] fail to stat from cloud. nodeid `, path ` with error `", inode->nodeid, ref.path, r);
    if (r != -ENOENT) return r;
    if (!inode->is_dir() || !options_.allow_rename_dir || !options_.allow_mark_dir_stale_recursively ||
        static_cast<DirInode*>(inode)->is_dir_empty()) {
        mark_inode_stale_if_needed(inode, false);
        return -ENOENT;
    }
    // Marking below a directory needs it write path-locked: start over.
    if (!second_pass) {
        *again = true;
        return r;
    }
    mark_inode_stale_if_needed(inode, true);
    ZLOG_DEBUG("mark inode stale recursively for dir ` `", inode->nodeid, ref.path);
    return -ENOENT;
}

void ZelFs::refresh_inode_from_store(Inode* inode, const struct stat& st, const std::string& etag) {
    if (inode->type == INODE_FILE) {
        auto* file = static_cast<FileInode*>(inode);
        file->invalidate_data_cache_if_needed(st, etag);
        file->etag = etag;
    }
    if (inode->posix_attr) {
        inode->posix_attr->set_mode(st.st_mode);
        inode->posix_attr->uid = st.st_uid;
        inode->posix_attr->gid = st.st_gid;
    }
    inode->update_attr(st.st_size, st.st_mtim, st.st_atim);
    resync_randwrite_remote_size(inode);
}

int ZelFs::forget(uint64_t nodeid, uint64_t nlookup) {
    if (nodeid == kMountPointNodeId) return 0;
    ZELFS_FAULT_POINT(FI_Forget_Delay, [] { ::usleep(500'000); });
    if (staged_cache_) return forget_and_insert_to_staged_cache(nodeid, nlookup);
    try_invalidate_inode(nodeid, nlookup, true);
    return 0;
}

int ZelFs::forget_and_insert_to_staged_cache(uint64_t nodeid, uint64_t nlookup) {
    Inode* inode = get_inode_ref(nodeid, INODE_REF_PIN).inode;
    if (!inode) return -ESTALE;
    uint64_t left;
    {
        std::unique_lock lock(inode->rwlock);
        if (inode->lookup_cnt < nlookup) {
            ZLOG_ERROR("nodeid: `, lookup_cnt: `, which should be >= `", nodeid, inode->lookup_cnt, nlookup);
        }
        RELEASE_ASSERT(inode->lookup_cnt >= nlookup);
        left = inode->lookup_cnt -= nlookup;
        if (left == 0 && !inode->stale && inode->is_attr_valid(options_.attr_timeout)) {
            auto entry = std::make_unique<StagedInodeCache::CacheEntry>();
            entry->size = inode->size;
            entry->mtime = inode->mtime;
            if (inode->type == INODE_FILE) entry->etag = static_cast<FileInode*>(inode)->etag;
            entry->nodeid = inode->nodeid;
            entry->type = inode->type;
            entry->attr_time = inode->attr_time;
            staged_cache_->put(inode->parent_nodeid, inode->name, std::move(entry));
        }
        drop_ref(inode);
    }
    return left == 0 ? try_invalidate_inode(nodeid, 0, true) : 0;
}

void ZelFs::mark_inode_stale_if_needed(Inode* inode, bool recursive) {
    if (inode->open_ref_cnt != 0 || inode->stale) return;
    if (!inode->is_dir()) {
        std::lock_guard table(inodes_mutex_);
        inode->stale = true;
        return;
    }
    auto* dir = static_cast<DirInode*>(inode);
    if (!recursive) {
        // A directory with a live child stays: the child still names it.
        if (dir->is_dir_empty()) {
            std::lock_guard table(inodes_mutex_);
            dir->stale = true;
        }
        return;
    }
    uint64_t walked = 0, marked = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard table(inodes_mutex_);
        mark_dir_stale_recursively(dir, walked, marked);
    }
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    ZLOG_DEBUG("mark_dir_stale_recursively: walked_cnt: `, marked_cnt: `, walk_time: `us", walked, marked, us);
}

bool ZelFs::mark_dir_stale_recursively(DirInode* dir, uint64_t& walked, uint64_t& marked) {
    ++walked;
    if (dir->stale) return true;
    bool all_stale = true;
    for (auto& [name, child] : dir->children) {
        ++walked;
        if (child->open_ref_cnt != 0) {
            all_stale = false;
        } else if (child->stale) {
            continue;
        } else if (child->is_dir()) {
            if (!mark_dir_stale_recursively(static_cast<DirInode*>(child), walked, marked)) all_stale = false;
        } else {
            child->stale = true;
            ++marked;
        }
    }
    if (dir->open_ref_cnt == 0 && all_stale) {
        dir->stale = true;
        ++marked;
    }
    return dir->stale;
}

void ZelFs::try_update_inode_attr_from_list(Inode* inode, const struct stat& st, std::string_view etag,
                                            uint32_t mode, uint32_t uid, gid_t gid) {
    if (!inode->is_dir() && static_cast<FileInode*>(inode)->dirty) return;  // the writer's view holds
    if (inode->type == INODE_FILE) {
        auto* file = static_cast<FileInode*>(inode);
        file->invalidate_data_cache_if_needed(st, etag);
        file->etag = etag;
    }
    if (inode->posix_attr) {
        inode->posix_attr->uid = uid;
        inode->posix_attr->gid = gid;
        inode->posix_attr->mode = (inode->posix_attr->mode & S_IFMT) | (mode & PosixExtAttr::kModeBits);
    }
    inode->update_attr(st.st_size, st.st_mtim, st.st_atim);
    resync_randwrite_remote_size(inode);
}

}  // namespace ZelFileSystem
