// Name lookup: a child is answered from memory while its attributes are
// fresh, otherwise from one stat of the store, whose answer refreshes,
// creates or retires the inode. Every success gives the kernel one lookup.

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/common/fault_injector.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "src/fs/wall_clock.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

// The longest name a directory entry may have.
constexpr size_t kMaxNameLen = 255;

bool same_size_and_mtime(const Inode* inode, const Attribute& sample) {
    return inode->size == sample.size && inode->mtime.tv_sec == sample.mtime.tv_sec &&
           inode->mtime.tv_nsec == sample.mtime.tv_nsec;
}

// Whether the inode's ETag is still the one sampled; a directory or link
// has none, so its sample must be empty.
bool same_etag(const Inode* inode, const std::string& etag_sample) {
    if (inode->type == INODE_FILE) return static_cast<const FileInode*>(inode)->etag == etag_sample;
    return etag_sample.empty();
}

}  // namespace

int ZelFs::lookup(uint64_t parent, std::string_view name, uint64_t* ino, struct stat* st) {
    if (name.size() > kMaxNameLen) return -ENAMETOOLONG;
    // The stat of the name, as a file and then as a directory, and a second
    // look after a vanished one share one time budget.
    RequestTimeBudget budget;
    InodeRef ref = get_inode_ref(parent, INODE_REF_READ);
    if (!ref.inode) return -ESTALE;
    if (!ref.inode->is_dir()) ZLOG_ERROR("lookup: parent inode: `, is not a directory", parent);
    RELEASE_ASSERT(ref.inode->is_dir());
    int r = lookup_with_inode_ref(static_cast<DirInode*>(ref.inode), name, join_paths(ref.path, std::string(name)),
                                  false, nullptr, st);
    return_inode_ref(ref);
    if (r == kLookupRetryLocked) {
        // Marking below a vanished directory needs it write path-locked.
        ParentRef pref = get_inode_ref(parent, name);
        if (!pref.parent) return -ESTALE;
        r = lookup_with_inode_ref(pref.parent, name, join_paths(pref.path, std::string(name)), true, pref.inode,
                                  st);
        return_inode_ref(pref);
    }
    if (r == 0) *ino = st->st_ino;
    return r;
}

int ZelFs::lookup_with_inode_ref(DirInode* parent, std::string_view name, const std::string& path, bool is_retry,
                                 Inode* wlocked, struct stat* st) {
    Attribute sample;
    std::string etag_sample;
    {
        std::shared_lock lock(parent->rwlock);
        if (parent->stale) return -ESTALE;
        const int r = lookup_try_local_attr_cache(parent, name, path, st, &sample, &etag_sample);
        if (r != kLookupMiss) return r;
    }
    // No inode lock is held while the store answers; the path lock keeps the
    // parent where it is.
    std::string remote_etag;
    time_t attr_time = 0;
    const int remote = lookup_get_remote_attr(parent, name, path, st, &remote_etag, &attr_time);

    std::unique_lock lock(parent->rwlock);
    if (parent->stale) {
        ZLOG_ERROR("parent ` becomes stale", parent->nodeid);
        return -ESTALE;
    }
    int r = lookup_update_local_cache(parent, name, is_retry, wlocked, path, sample, etag_sample, remote, st,
                                      remote_etag);
    if (r == kLookupMiss) {
        // After a staged hit the forgotten inode's nodeid comes back.
        const uint64_t nodeid =
            nodeid_for_new_inode(parent->nodeid, name, remote == kLookupStagedHit ? st->st_ino : 0);
        lookup_create_new_inode(parent, name, remote_etag, nodeid, st, &attr_time);
        r = 0;
    }
    return r;
}

int ZelFs::lookup_try_local_attr_cache(DirInode* parent, std::string_view name, const std::string& path,
                                       struct stat* st, Attribute* sample, std::string* etag_sample) {
    if (Inode* child = parent->find_child_node(name)) {
        std::unique_lock lock(child->rwlock);
        if (!child->stale) {
            // A dirty file is always fresh: the writer's view is the truth.
            if (child->is_attr_valid(options_.attr_timeout)) {
                increment_inode_lookupcnt(child, parent->nodeid, name);
                child->fill_statbuf(st);
                return 0;
            }
            sample->size = child->size;
            sample->mtime = child->mtime;
            if (child->type == INODE_FILE) *etag_sample = static_cast<FileInode*>(child)->etag;
        }
    }
    if (negative_cache_ && negative_cache_->probe(path)) {
        const uint64_t hits = NegativeCache::lookup_cache_hit_cnt_.fetch_add(1) + 1;
        ZLOG_EVERY_1000(INFO, "Lookup: negative cache hit `", hits);
        return -ENOENT;
    }
    return kLookupMiss;
}

int ZelFs::lookup_get_remote_attr(DirInode* parent, std::string_view name, const std::string& path,
                                  struct stat* st, std::string* etag, time_t* attr_time) {
    int r = 0;
    if (lookup_from_staged_cache_if_enabled(parent->nodeid, name, st, etag, attr_time)) {
        r = kLookupStagedHit;
    } else {
        ZELFS_FAULT_POINT(FI_Lookup_Zel_Failure, [&] { r = -EIO; });
        if (r != 0) return r;
        ZELFS_FAULT_POINT(FI_Lookup_Delay_Before_Getting_ZEL_Response, [] { ::sleep(2); });
        r = call_store([&](IObjStore* store) { return store->stat(path, st, etag); });
        *attr_time = wall_clock_second();
    }
    ZELFS_FAULT_POINT(FI_Lookup_Delay_After_Getting_Remote_attr, [] { ::sleep(2); });
    return r;
}

int ZelFs::lookup_update_local_cache(DirInode* parent, std::string_view name, bool is_retry, Inode* wlocked_inode,
                                     const std::string& path, const Attribute& sample,
                                     const std::string& etag_sample, int remote, struct stat* st,
                                     const std::string& remote_etag) {
    Inode* child = parent->find_child_node(name);
    std::unique_lock<std::shared_mutex> child_lock;
    if (child) {
        child_lock = std::unique_lock(child->rwlock);
        if (child->stale) child = nullptr;
    }

    if (remote == kLookupStagedHit) {
        // A live child (made by a concurrent request) wins over the staged view.
        if (!child) return kLookupMiss;
        increment_inode_lookupcnt(child, parent->nodeid, name);
        child->fill_statbuf(st);
        return 0;
    }

    if (!child) {
        if (remote == 0) return kLookupMiss;
        rm_from_staged_cache_if_needed(parent->nodeid, name);
        if (remote == -ENOENT) {
            // Removed behind the mount's back: made again, it is a new file.
            inode_numbers_.drop(parent->nodeid, name);
            if (negative_cache_) negative_cache_->put(path);
            return -ENOENT;
        }
        ZLOG_ERROR("[lookup] fail to stat from cloud. path ` with error `", path, remote);
        return remote;
    }

    // Unless the child still has the sampled values, another request
    // refreshed it while this one waited for the store, and its values stay.
    const bool unchanged = same_size_and_mtime(child, sample) && same_etag(child, etag_sample);
    if (remote == 0) {
        const InodeType remote_type = Inode::mode_to_inode_type(st->st_mode);
        if (remote_type == child->type) {
            increment_inode_lookupcnt(child, parent->nodeid, name);
            if (unchanged) refresh_inode_from_store(child, *st, remote_etag);
            child->fill_statbuf(st);
            return 0;
        }
        ZLOG_ERROR("inode type changed for ` from ` to `", path, Inode::inode_type_to_string(child->type),
                   Inode::inode_type_to_string(remote_type));
        remote = -ENOENT;
    }
    if (remote != -ENOENT) {
        ZLOG_ERROR("[lookup] fail to stat from cloud. path ` with error `", path, remote);
        return remote;
    }

    if (unchanged) {
        if (!child->is_dir() || !options_.allow_rename_dir || !options_.allow_mark_dir_stale_recursively ||
            static_cast<DirInode*>(child)->is_dir_empty()) {
            mark_inode_stale_if_needed(child, false);
        } else if (!is_retry) {
            return kLookupRetryLocked;
        } else if (wlocked_inode) {
            Inode* const child_inode = child;
            RELEASE_ASSERT(wlocked_inode == child_inode);
            mark_inode_stale_if_needed(child, true);
            ZLOG_DEBUG("mark inode stale recursively for dir `:` `", parent->nodeid, name, path);
        }
    }
    if (negative_cache_) negative_cache_->put(path);
    ZLOG_ERROR("[lookup] fail to stat from cloud. path ` with error `", path, -ENOENT);
    return -ENOENT;
}

void ZelFs::lookup_create_new_inode(DirInode* parent, std::string_view name, const std::string& etag,
                                    uint64_t nodeid, struct stat* st, const time_t* attr_time) {
    // A key prefix has no modification time of its own.
    if (S_ISDIR(st->st_mode) && options_.backend_type == ZelFsOptions::kObjStoreBackend) {
        clock_gettime(CLOCK_REALTIME, &st->st_mtim);
    }
    Inode* inode = create_new_inode(nodeid, name, st->st_size, st->st_mtim, Inode::mode_to_inode_type(st->st_mode),
                                    false, parent->nodeid, parent, etag, st->st_mode, st->st_uid, st->st_gid);
    // Nobody else sees the inode yet, so its lock is not needed here.
    increment_inode_lookupcnt(inode, parent->nodeid, name);
    inode->update_attr(st->st_size, st->st_mtim, st->st_atim);
    inode->fill_statbuf(st);
    // A staged entry must not extend the freshness of the forgotten inode.
    if (attr_time) inode->attr_time = *attr_time;
    std::lock_guard table(inodes_mutex_);
    inodes_[nodeid] = inode;
    parent->add_child_node(inode);
}

}  // namespace ZelFileSystem
