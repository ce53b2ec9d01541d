// Rename: the store learns the new name first, and only then does the inode
// move, so a failed store call leaves the tree as it was.

#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "src/fs/write/random_write_context.h"
#include "src/fs/read/zel_file_handle.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {
namespace {

constexpr size_t kMaxNameLength = 255;

// Components of a directory path; the root has none.
size_t path_depth(const std::string& path) {
    if (path == "/") return 0;
    return size_t(std::count(path.begin(), path.end(), '/'));
}

// Whether `a` must be locked before `b`: by depth first, so that an ancestor
// comes before its descendant whatever their nodeids; lookups and listings
// lock a parent before its child.
bool lock_before(const ParentRef& a, const ParentRef& b) {
    const size_t da = path_depth(a.path);
    const size_t db = path_depth(b.path);
    if (da != db) return da < db;
    return a.parent->nodeid < b.parent->nodeid;
}

}  // namespace

int ZelFs::rename(uint64_t parent, std::string_view name, uint64_t newparent, std::string_view newname,
                  unsigned int flags) {
    ZLOG_INFO("rename. from `, ` to `, ` flags `", parent, name, newparent, newname, flags);
    if (flags & RENAME_EXCHANGE) return -EOPNOTSUPP;
    if (newname.size() > kMaxNameLength) return -ENAMETOOLONG;

    // One entry on both sides: nothing to move, and its path lock must not
    // be asked for twice.
    if (parent == newparent && name == newname) return 0;
    ParentRef2 ref = get_inode_ref(parent, name, newparent, newname);
    if (!ref.ref1.parent || !ref.ref2.parent || !ref.ref1.inode) {
        return_inode_ref(ref);
        return -ESTALE;
    }
    DirInode* src_dir = ref.ref1.parent;
    DirInode* dst_dir = ref.ref2.parent;
    Inode* src = ref.ref1.inode;
    int r;
    if (ref.ref2.inode == src) {
        // Both names are one inode already: nothing to move.
        r = 0;
    } else {
        const bool src_first = src_dir == dst_dir || lock_before(ref.ref1, ref.ref2);
        std::unique_lock first_lock((src_first ? src_dir : dst_dir)->rwlock);
        std::unique_lock<std::shared_mutex> second_lock;
        if (src_dir != dst_dir) second_lock = std::unique_lock((src_first ? dst_dir : src_dir)->rwlock);
        if (src_dir->stale || dst_dir->stale) {
            r = -ESTALE;
        } else {
            std::unique_lock src_lock(src->rwlock);
            if (src->is_dir() && !options_.allow_rename_dir) {
                ZLOG_ERROR("src `, ` is a dir, rename is not supported", parent, name);
                r = -EOPNOTSUPP;
            } else if (src->stale) {
                r = -ESTALE;
            } else {
                r = do_rename_locked(src_dir, dst_dir, src, name, newname, newparent, ref.ref1.path,
                                     ref.ref2.path, flags);
            }
        }
    }
    return_inode_ref(ref);
    return r;
}

int ZelFs::do_rename_locked(DirInode* parent, DirInode* newparent, Inode* src, std::string_view name,
                            std::string_view newname, uint64_t newparent_nodeid, const std::string& parent_path,
                            const std::string& newparent_path, unsigned int flags, bool hiding) {
    Inode* dst = newparent->find_child_node(newname);
    if (dst == src) return 0;
    std::unique_lock<std::shared_mutex> dst_lock;
    if (dst) dst_lock = std::unique_lock(dst->rwlock);
    const bool dst_live = dst && !dst->stale;
    if (dst_live && dst->is_dir() && !static_cast<DirInode*>(dst)->is_dir_empty()) {
        ZLOG_ERROR("dst `, ` not empty, rename is not supported", newparent_nodeid, newname);
        return -ENOTEMPTY;
    }
    if (dst_live && (flags & RENAME_NOREPLACE)) {
        ZLOG_ERROR("dst `, ` already exists, rename is not supported", newparent_nodeid, newname);
        return -EEXIST;
    }
    const std::string src_path = join_paths(parent_path, std::string(name));
    const std::string dst_path = join_paths(newparent_path, std::string(newname));

    // A stale destination inode says nothing about the store: another client
    // may have made the name since, so the store is asked as if it had none.
    if (!dst_live && (flags & RENAME_NOREPLACE)) {
        struct stat st {};
        std::string etag;
        const int r = call_store([&](IObjStore* store) { return store->stat(dst_path, &st, &etag); });
        if (r == 0) return -EEXIST;
        if (r != -ENOENT) {
            ZLOG_ERROR("fail to stat from cloud, path ` with error `", dst_path, r);
            return r;
        }
    } else if (src->is_dir() || (dst_live && dst->is_dir())) {
        bool empty = true;
        const int r = call_store([&](IObjStore* store) { return store->is_dir_empty(dst_path, empty); });
        if (r != 0) {
            ZLOG_ERROR("fail to list dir `, with error: `", dst_path, r);
            return r;
        }
        if (!empty) {
            ZLOG_ERROR("dir ` is not empty in cloud, cannot rename", dst_path);
            return -ENOTEMPTY;
        }
    }

    // A file hidden outside random-write mode drops what its writers hold.
    if (!hiding || writer_mode_ == WRITER_RANDOM) {
        if (int r = flush_dirty_inodes_for_rename(src, src_path); r < 0) return r;
    }

    // An open file that is replaced lives on under a hidden name, as one
    // that is removed does: its descriptors keep the bytes they had. Its
    // bytes are copied there first and it gives up its name only once the
    // source has taken it, so a failed rename leaves both as they were.
    const bool dst_hidden = dst_live && hides_when_removed(dst);
    OpenFileAside aside;
    if (dst_hidden) {
        RELEASE_ASSERT(dst->parent == newparent);
        if (int r = copy_open_file_aside(newparent, static_cast<FileInode*>(dst), newparent_path, &aside); r < 0) {
            return r;
        }
    }

    const bool overwrite = dst != nullptr;
    int r = src->is_dir() ? rename_dir(src_path, dst_path, overwrite) : rename_file(src_path, dst_path, overwrite);
    // A hidden file that has nothing stored yet moves in memory only.
    if (hiding && r == -ENOENT) r = 0;
    if (r < 0) {
        ZLOG_ERROR("fail to rename from ` to ` on the cloud", src_path, dst_path);
        if (dst_hidden) take_back_aside(dst_path, newparent_path, aside);
        return r;
    }
    if (dst_hidden) hide_set_aside(newparent, static_cast<FileInode*>(dst), newparent_path, aside);

    {
        std::lock_guard table(inodes_mutex_);
        if (newparent != parent) {
            src->parent = newparent;
            src->parent_nodeid = newparent->nodeid;
        }
        parent->erase_child_node(name, src->nodeid);
        // The children map is keyed by a view of the name: out while it changes.
        src->name = std::string(newname);
        // A hidden file given a name by its user is an ordinary file again.
        if (!hiding) src->hidden = false;
        if (dst && !dst_hidden) {
            dst->stale.store(true, std::memory_order_seq_cst);
            newparent->erase_child_node(newname, dst->nodeid);
        }
        newparent->add_child_node_directly(src);
    }
    // An object-store rename is a copy: a new object with a new version (an
    // HDFS rename keeps the file as it is).
    const bool copied = options_.backend_type != ZelFsOptions::kHdfsBackend;
    if (copied && src->is_dir()) {
        forget_versions_below(static_cast<DirInode*>(src));
    } else if (copied && src->type == INODE_FILE) {
        forget_moved_version(static_cast<FileInode*>(src));
    }
    if (negative_cache_) {
        negative_cache_->erase(dst_path);
        if (src->is_dir()) negative_cache_->erase_by_prefix(add_backslash(dst_path));
    }
    rm_from_staged_cache_if_needed(newparent->nodeid, newname);
    // What the destination's name stood for is gone; the source keeps its number.
    inode_numbers_.drop(newparent->nodeid, newname);
    return 0;
}

int ZelFs::rename_file(const std::string& src, const std::string& dst, bool overwrite) {
    const bool set_mime = options_.set_mime_for_rename_dst;
    const int r = call_store([&](IObjStore* store) { return store->rename_object(src, dst, set_mime, overwrite); });
    if (r != 0) {
        ZLOG_ERROR("fail to rename file from ` to ` with error: `", src, dst, r);
        return r;
    }
    return 0;
}

int ZelFs::flush_dirty_inodes_for_rename(Inode* src, const std::string& src_path) {
    if (options_.backend_type == ZelFsOptions::kHdfsBackend) return 0;
    std::vector<FileInode*> to_flush;
    if (src->is_dir()) {
        std::vector<uint64_t> dirty;
        {
            std::lock_guard lock(dirty_inodes_mutex_);
            dirty.assign(dirty_inodes_.begin(), dirty_inodes_.end());
        }
        std::lock_guard table(inodes_mutex_);
        for (uint64_t id : dirty) {
            auto it = inodes_.find(id);
            if (it == inodes_.end()) continue;
            // The nearest of a stale ancestor and the source decides.
            for (Inode* p = it->second; p && p->nodeid != kMountPointNodeId; p = p->parent) {
                if (p->stale) break;
                if (p == src) {
                    to_flush.push_back(static_cast<FileInode*>(it->second));
                    break;
                }
            }
        }
        ZLOG_INFO("rename for ` found ` dirty inodes, total ` dirty nodes", src_path, to_flush.size(),
                  dirty.size());
    } else {
        auto* file = static_cast<FileInode*>(src);
        if (src->type != INODE_FILE) return 0;
        // A created file that is still open has no object to move yet.
        if (file->unstored) return store_unstored_file(file, src_path);
        if (!file->dirty) return 0;
        to_flush.push_back(file);
        ZLOG_INFO("rename for ` which is dirty inodes", src_path);
    }
    for (FileInode* file : to_flush) {
        std::unique_lock<std::shared_mutex> lock;
        if (file != src) lock = std::unique_lock(file->rwlock);
        if (writer_mode_ == WRITER_RANDOM) {
            if (int r = flush_random_write_for_rename(file); r < 0) return r;
            continue;
        }
        if (int r = flush_dirty_handle(file); r < 0) {
            ZLOG_ERROR("fail to fdatasync dirty file `, with error: `", file->nodeid, r);
            return r;
        }
    }
    return 0;
}

int ZelFs::flush_dirty_handle(FileInode* file) {
    if (!file->dirty_fh) return 0;
    IWriter* writer = static_cast<ZelFileHandle*>(file->dirty_fh)->writer();
    return writer ? writer->flush() : 0;
}

bool ZelFs::hides_when_removed(const Inode* inode) const {
    return options_.backend_type != ZelFsOptions::kHdfsBackend && inode->type == INODE_FILE &&
           inode->open_ref_cnt > 0;
}

int ZelFs::flush_random_write_for_rename(FileInode* file) {
    if (!file->dirty || !file->rw_ctx) return 0;
    // A writer of its own uploads the staged data to the key the file has
    // before the rename.
    std::unique_ptr<IWriter> writer = create_zel_writer(this, file->rw_ctx->upload_path, file, 0, false);
    int r = writer->open();
    if (r < 0) {
        ZLOG_ERROR("rename: transient writer open failed, nodeid `, r `", file->nodeid, r);
        return r;
    }
    r = writer->flush();
    if (r < 0) ZLOG_ERROR("rename: transient writer flush failed, nodeid `, r `", file->nodeid, r);
    writer->close();
    return r;
}

}  // namespace ZelFileSystem
