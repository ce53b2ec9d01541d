// Creation of files, directories and links: the name must be free in
// memory, in the staged inode cache and in the store before anything is
// written; the new inode enters the table with one kernel lookup.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "src/fs/ifile_handle_fusell.h"
#include "src/fs/zelfs.h"
#include "store/user_group_mapping.h"

namespace ZelFileSystem {

namespace {

constexpr size_t kMaxNameLength = 255;

// Whether an existence check found the name taken; 0 when it is free.
int check_remote_absence(ZelFs& fs, const std::string& path) {
    struct stat st {};
    std::string etag;
    const int r = fs.call_store([&](IObjStore* store) { return store->stat(path, &st, &etag); });
    if (r == 0) return -EEXIST;
    if (r == -ENOENT) return 0;
    ZLOG_ERROR("fail to stat from cloud, path ` with error `", path, r);
    return r;
}

}  // namespace

int ZelFs::creat(uint64_t parent, std::string_view name, int flags, mode_t mode, uid_t uid, gid_t gid,
                 mode_t /*umask*/, uint64_t* nodeid, struct stat* attr, uint64_t* fh) {
    ZLOG_INFO("create. parent: `, name: `, flags: `, append: `", parent, name, flags,
              (flags & O_APPEND) != 0);
    IFileHandleFuseLL* handle = nullptr;
    const int r =
        create_internal(parent, name, flags, nodeid, attr, &handle, INODE_FILE, "", mode & 0777, uid, gid);
    if (r == 0) *fh = reinterpret_cast<uint64_t>(handle);
    return r;
}

int ZelFs::mkdir(uint64_t parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid, mode_t /*umask*/,
                 uint64_t* nodeid, struct stat* attr) {
    ZLOG_INFO("mkdir. parent: `, name: `", parent, name);
    // A directory keeps its sticky bit.
    return create_internal(parent, name, 0, nodeid, attr, nullptr, INODE_DIR, "", mode & 01777, uid, gid);
}

int ZelFs::mknod(uint64_t parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid, uint64_t* nodeid,
                 struct stat* attr) {
    ZLOG_INFO("mknod. parent: `, name: `, mode: 0o`", parent, name, OCT(mode));
    if (options_.backend_type != ZelFsOptions::kHdfsBackend) return -ENOSYS;
    // A type of 0 means a regular file too.
    if (mode & 0070000) {
        ZLOG_WARN("mknod: unsupported type 0o`", OCT(mode & S_IFMT));
        return -EOPNOTSUPP;
    }
    return create_internal(parent, name, 0, nodeid, attr, nullptr, INODE_FILE, "", mode & 0777, uid, gid);
}

int ZelFs::create_internal(uint64_t parent, std::string_view name, int flags, uint64_t* nodeid,
                           struct stat* attr, IFileHandleFuseLL** handle, InodeType type,
                           std::string_view target, uint32_t mode, uid_t uid, gid_t gid) {
    InodeRef ref = get_inode_ref(parent, INODE_REF_READ);
    if (!ref.inode) return -ESTALE;
    const int r = create_locked(ref, name, flags, nodeid, attr, handle, type, target, mode, uid, gid);
    return_inode_ref(ref);
    return r;
}

int ZelFs::create_locked(const InodeRef& ref, std::string_view name, int flags, uint64_t* nodeid,
                         struct stat* attr, IFileHandleFuseLL** handle, InodeType type,
                         std::string_view target, uint32_t mode, uid_t uid, gid_t gid) {
    if (name.size() > kMaxNameLength) return -ENAMETOOLONG;
    if (!ref.inode->is_dir()) {
        ZLOG_ERROR("create: parent inode: ` is not a directory", ref.inode->nodeid);
        RELEASE_ASSERT(ref.inode->is_dir());
    }
    auto* dir = static_cast<DirInode*>(ref.inode);
    // Held across the store calls: creations and removals in one directory
    // take turns.
    std::unique_lock dir_lock(dir->rwlock);
    if (dir->stale) return -ESTALE;

    if (Inode* child = dir->find_child_node(name)) {
        std::shared_lock child_lock(child->rwlock);
        if (!child->stale) {
            ZLOG_ERROR("fail to create a new inode. nodeid `, ` already exists", child->nodeid, name);
            return -EEXIST;
        }
        // The stale inode lives on for whoever still holds it, but no longer
        // under this name.
        std::lock_guard table(inodes_mutex_);
        dir->erase_child_node(name, child->nodeid);
    }

    const std::string path = join_paths(ref.path, std::string(name));
    if (negative_cache_ && negative_cache_->probe(path)) {
        NegativeCache::create_cache_hit_cnt_.fetch_add(1, std::memory_order_relaxed);
    } else {
        if (negative_cache_) ZLOG_WARN("parent: `, full_path `, negative cache miss", dir->nodeid, path);
        if (exists_in_staged_cache(dir->nodeid, name)) return -EEXIST;
        if (int r = check_remote_absence(*this, path); r != 0) return r;
    }

    total_create_cnt_.fetch_add(1, std::memory_order_relaxed);
    ZLOG_EVERY_1000(INFO, "total create cnt: `, negative cache hit cnt: `", total_create_cnt_.load(),
                    NegativeCache::create_cache_hit_cnt_.load());

    int64_t size = 0;
    if (type == INODE_DIR) {
        const iovec empty{nullptr, 0};
        uint64_t crc = 0;
        const std::string key = add_backslash(path);
        const ssize_t r =
            call_store([&](IObjStore* store) { return store->put_object(key, &empty, 1, &crc, mode); });
        if (r < 0) {
            ZLOG_ERROR("fail to mkdir from cloud. path ` with error `", path, r);
            return static_cast<int>(r);
        }
    } else if (type == INODE_SYMLINK) {
        const ssize_t r = call_store([&](IObjStore* store) { return store->put_symlink(path, target); });
        if (r < 0) {
            ZLOG_ERROR("fail to create symlink from cloud. path ` link ` with error `", path, target, r);
            return static_cast<int>(r);
        }
        size = r;
    } else if (!handle) {
        const iovec empty{nullptr, 0};
        uint64_t crc = 0;
        const ssize_t r =
            call_store([&](IObjStore* store) { return store->put_object(path, &empty, 1, &crc, mode); });
        if (r < 0) {
            ZLOG_ERROR("mknod: put_object failed, path `, r: `", path, r);
            return static_cast<int>(r);
        }
    }
    // A new file is written by its handle's writer, or stored empty by its
    // last release; nothing is sent for it here.

    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // A name made anew is a new file, whatever number it had before.
    inode_numbers_.drop(dir->nodeid, name);
    Inode* inode = create_new_inode(id_manager_->next_id(), name, size, now, type, false, dir->nodeid, dir,
                                    "", mode, uid, gid);

    if (handle) {
        auto* file = static_cast<FileInode*>(inode);
        // A writer opened below takes the file over; without one (a read-only
        // create) the last release stores it.
        file->unstored = options_.backend_type != ZelFsOptions::kHdfsBackend;
        IFileHandleFuseLL* opened = create_file_handle(path, file, flags | O_CREAT, mode);
        const int r = opened ? opened->open() : -ENOSYS;
        if (r < 0) {
            ZLOG_ERROR("fail to open file after create. path ` with error `", path, r);
            if (opened) opened->release();
            delete inode;
            return r;
        }
        track_open_handle(opened);
        *handle = opened;
        file->open_ref_cnt = 1;
    }

    if (options_.backend_type == ZelFsOptions::kHdfsBackend) give_to_creator(path, inode, uid, gid);

    *nodeid = inode->nodeid;
    ZLOG_DEBUG("create nodeid `", inode->nodeid);
    memset(attr, 0, sizeof(*attr));
    {
        std::unique_lock lock(inode->rwlock);
        inode->fill_statbuf(attr);
        increment_inode_lookupcnt(inode, dir->nodeid, name);
    }
    {
        std::lock_guard table(inodes_mutex_);
        inodes_.emplace(inode->nodeid, inode);
        dir->add_child_node_directly(inode);
    }
    if (negative_cache_) negative_cache_->erase(path);
    return 0;
}

// The store makes every new entry the mount's user's. What another local
// user creates is given to that user, so that it stays theirs once the
// attributes are read again; for the mount's own user the option decides.
// The store records names only: an id without a local name stays as the
// store made it. A link is never given away, as the store would give away
// what the link points to instead.
void ZelFs::give_to_creator(const std::string& path, Inode* inode, uid_t uid, gid_t gid) {
    if (uid == geteuid() && !(options_.hdfs_set_owner_on_create && (uid != 0 || gid != 0))) return;
    int which = 0;
    if (inode->type != INODE_SYMLINK) {
        which = (uid_to_username(uid).empty() ? 0 : 1) | (gid_to_groupname(gid).empty() ? 0 : 2);
    }
    int r = 0;
    if (which != 0) {
        r = call_store([&](IObjStore* store) { return store->set_owner(path, uid, gid, which); });
        if (r < 0) ZLOG_WARN("set_owner on create failed, path: `, uid: `, gid: `, r: `", path, uid, gid, r);
    }
    if (which == 3 && r == 0) return;
    struct stat st {};
    if (call_store([&](IObjStore* store) { return store->stat(path, &st, nullptr); }) == 0) {
        inode->posix_attr->uid = st.st_uid;
        inode->posix_attr->gid = st.st_gid;
    }
}

}  // namespace ZelFileSystem
