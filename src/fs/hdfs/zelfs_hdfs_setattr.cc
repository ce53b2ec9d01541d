// Attribute changes on the HDFS backend: modes, owners, sizes and times go
// to the store one step after another, each behind the permission checks
// that the kernel does not make on this backend, and the answer is the
// store's view afterwards.

#include <time.h>

#include <cerrno>
#include <string>

#include "src/common/fuse_api.h"
#include "src/common/zelfs_log.h"
#include "store/user_group_mapping.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

int64_t to_ms(const timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

uint32_t owner_of(const Inode* inode) { return inode->posix_attr ? inode->posix_attr->uid : Attribute::DEFAULT_UID; }
uint32_t group_of(const Inode* inode) { return inode->posix_attr ? inode->posix_attr->gid : Attribute::DEFAULT_GID; }

// The store's mode, owner and time calls act on what a link points to, and
// it has none that acts on the link itself: a change asked of a link is
// checked like any other and then left undone, so that it never reaches
// another file (or fails on a dangling link).
bool store_changes_attrs_of(const Inode* inode) { return inode->type != INODE_SYMLINK; }

}  // namespace

int ZelFs::hdfs_setattr(const InodeRef& ref, struct stat* stbuf, int to_set, fuse_file_info* fi, uid_t uid,
                        gid_t gid) {
    Inode* inode = ref.inode;
    const uint64_t nodeid = inode->nodeid;
    int r = 0;
    if (to_set & FUSE_SET_ATTR_MODE) r = do_hdfs_setattr_mode(nodeid, ref.path, stbuf->st_mode, inode, uid, gid);
    if (r == 0 && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
        r = do_hdfs_setattr_uid_gid(nodeid, ref.path, stbuf, to_set, inode, uid, gid);
    }
    if (r == 0 && (to_set & FUSE_SET_ATTR_SIZE)) {
        r = fi && fi->fh ? do_hdfs_ftruncate(nodeid, inode, ref.path, stbuf->st_size, fi, uid, gid)
                         : do_hdfs_setattr_size(nodeid, inode, ref.path, stbuf->st_size, uid, gid);
    }
    if (r == 0 && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
        r = do_hdfs_setattr_times(inode, ref.path, stbuf, to_set, uid, gid);
    }
    if (r < 0) return r;
    r = call_store([&](IObjStore* store) { return store->stat(ref.path, stbuf, nullptr); });
    if (r < 0) return r;
    if (inode->posix_attr) {
        inode->posix_attr->set_mode(stbuf->st_mode);
        inode->posix_attr->uid = stbuf->st_uid;
        inode->posix_attr->gid = stbuf->st_gid;
    }
    inode->update_attr(stbuf->st_size, stbuf->st_mtim, stbuf->st_atim);
    inode->fill_statbuf(stbuf);
    return 0;
}

int ZelFs::do_hdfs_setattr_mode(uint64_t nodeid, const std::string& path, mode_t mode, Inode* inode, uid_t uid,
                                gid_t gid) {
    if (const int r = check_permission(PERM_OP_CHMOD, inode, uid, gid); r < 0) return r;
    const unsigned bits = mode & PosixExtAttr::kModeBits;
    if (!store_changes_attrs_of(inode)) return 0;
    const int r = call_store([&](IObjStore* store) { return store->set_permission(path, bits); });
    if (r < 0) {
        ZLOG_ERROR("Failed to chmod, path: `, mode: 0o`, error: `", path, OCT(bits), r);
        return r;
    }
    if (inode->posix_attr) inode->posix_attr->set_mode((inode->posix_attr->mode & S_IFMT) | bits);
    ZLOG_INFO("chmod success, nodeid: `, path: `, mode: 0o`", nodeid, path, OCT(bits));
    return 0;
}

int ZelFs::do_hdfs_setattr_uid_gid(uint64_t nodeid, const std::string& path, const struct stat* stbuf, int to_set,
                                   Inode* inode, uid_t uid, gid_t gid) {
    if (const int r = check_permission(PERM_OP_CHOWN, inode, uid, gid); r < 0) return r;
    const bool set_uid = to_set & FUSE_SET_ATTR_UID;
    const bool set_gid = to_set & FUSE_SET_ATTR_GID;
    const uint32_t new_uid = set_uid ? stbuf->st_uid : owner_of(inode);
    const uint32_t new_gid = set_gid ? stbuf->st_gid : group_of(inode);
    // The kernel checks nothing here: only root gives a file away, and an
    // owner may pick only a group they belong to.
    if (uid != 0) {
        if (set_uid && new_uid != owner_of(inode)) return -EPERM;
        if (set_gid && new_gid != group_of(inode) && !is_group_member(uid, gid, new_gid)) return -EPERM;
    }
    if (!store_changes_attrs_of(inode)) return 0;
    const int which = (set_uid ? 1 : 0) | (set_gid ? 2 : 0);
    const int r = call_store([&](IObjStore* store) { return store->set_owner(path, new_uid, new_gid, which); });
    if (r < 0) {
        ZLOG_ERROR("Failed to chown, path: `, uid: `, gid: `, error: `", path, new_uid, new_gid, r);
        return r;
    }
    if (inode->posix_attr) {
        if (set_uid) inode->posix_attr->uid = new_uid;
        if (set_gid) inode->posix_attr->gid = new_gid;
    }
    ZLOG_INFO("chown success, nodeid: `, path: `, uid: `, gid: `", nodeid, path, new_uid, new_gid);
    return 0;
}

int ZelFs::do_hdfs_setattr_times(Inode* inode, const std::string& path, const struct stat* stbuf, int to_set,
                                 uid_t uid, gid_t gid) {
    const timespec old_atime = inode->posix_attr ? inode->posix_attr->atime : inode->mtime;
    const timespec old_mtime = inode->mtime;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const auto pick = [&](int set, int set_now, const timespec& given, const timespec& old) {
        if (!(to_set & set)) return old;
        return (to_set & set_now) ? now : given;
    };
    const timespec atime = pick(FUSE_SET_ATTR_ATIME, FUSE_SET_ATTR_ATIME_NOW, stbuf->st_atim, old_atime);
    const timespec mtime = pick(FUSE_SET_ATTR_MTIME, FUSE_SET_ATTR_MTIME_NOW, stbuf->st_mtim, old_mtime);
    const int64_t atime_ms = to_ms(atime);
    const int64_t mtime_ms = to_ms(mtime);
    const bool changes = atime_ms != to_ms(old_atime) || mtime_ms != to_ms(old_mtime);
    if (uid != 0 && uid != owner_of(inode)) {
        const int both_now = FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
        if ((to_set & both_now) == both_now) {
            if (const int r = check_permission(PERM_OP_UTIMES, inode, uid, gid); r < 0) return r;
        } else {
            return changes ? -EPERM : 0;
        }
    }
    if (!changes || !store_changes_attrs_of(inode)) return 0;
    const int r = call_store([&](IObjStore* store) { return store->set_times(path, mtime_ms, atime_ms); });
    if (r < 0) return r;
    if (inode->posix_attr) inode->posix_attr->atime = atime;
    inode->mtime = mtime;
    ZLOG_INFO("utimensat success, path: `, atime_ms: `, mtime_ms: `", path, atime_ms, mtime_ms);
    return 0;
}

}  // namespace ZelFileSystem
