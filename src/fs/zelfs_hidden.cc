// Files removed or replaced while open live on under hidden names: the
// object and the inode move to a name unique to this mount, the handles go on
// with them, and the last release deletes them (the mount's end deletes those
// whose last release never comes, zelfs_teardown.cc).

#include <linux/fs.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {
namespace {

constexpr int kHideTries = 10;

// The live children of `dir` when every one is a hidden file; none when any
// is something else. The caller holds dir's rwlock.
std::vector<Inode*> hidden_children_only(const DirInode* dir) {
    std::vector<Inode*> hidden;
    for (const auto& [name, child] : dir->children) {
        if (child->stale) continue;
        if (!child->hidden) return {};
        hidden.push_back(child);
    }
    return hidden;
}

}  // namespace

std::string ZelFs::hidden_name(uint64_t nodeid, uint32_t n) const {
    char name[48];
    snprintf(name, sizeof(name), ".fuse_hidden%08x%08x%08x", hide_tag_, uint32_t(nodeid), n);
    return name;
}

int ZelFs::try_hidden_names(const Inode* inode, const DirInode* to,
                            const std::function<int(const std::string&)>& take) {
    for (int i = 0; i < kHideTries; ++i) {
        const std::string hidden = hidden_name(inode->nodeid, hide_counter_.fetch_add(1));
        ZLOG_INFO("hide_inode. parent: `, name: `, hidden_name: `", to->nodeid, inode->name, hidden);
        const int r = take(hidden);
        if (r != -EEXIST) return r;
        ZLOG_WARN("hidden name ` already exists under `, retry", hidden, to->nodeid);
    }
    ZLOG_ERROR("fail to hide ` under ` after ` retries", inode->name, to->nodeid, kHideTries);
    return -EBUSY;
}

int ZelFs::move_to_hidden_name(DirInode* parent, Inode* inode, const std::string& parent_path, DirInode* to,
                               const std::string& to_path) {
    return try_hidden_names(inode, to, [&](const std::string& hidden) {
        // The inode's name changes below; keep the old one for the call.
        const std::string old_name = inode->name;
        const int r = do_rename_locked(parent, to, inode, old_name, hidden, to->nodeid, parent_path, to_path,
                                       RENAME_NOREPLACE, true);
        if (r == 0) inode->hidden = true;
        return r;
    });
}

int ZelFs::copy_open_file_aside(DirInode* dir, FileInode* file, const std::string& dir_path,
                                OpenFileAside* aside) {
    const std::string path = join_paths(dir_path, file->name);
    // The copy carries every byte the file's handles wrote so far.
    if (writer_mode_ == WRITER_RANDOM) {
        if (int r = flush_dirty_inodes_for_rename(file, path); r < 0) return r;
    }
    struct stat st {};
    int r = call_store([&](IObjStore* store) { return store->stat(path, &st, &aside->etag); });
    if (r < 0 && r != -ENOENT) return r;
    aside->copied = r == 0;
    return try_hidden_names(file, dir, [&](const std::string& hidden) {
        if (dir->find_child_node(hidden)) return -EEXIST;
        const std::string hidden_path = join_paths(dir_path, hidden);
        const int found =
            call_store([&](IObjStore* store) { return store->stat(hidden_path, &st, nullptr); });
        if (found == 0) return -EEXIST;
        if (found != -ENOENT) return found;
        if (aside->copied) {
            const int copied = call_store(
                [&](IObjStore* store) { return store->copy_object(path, hidden_path, false, false); });
            // Gone since: there is nothing to keep.
            if (copied == -ENOENT) aside->copied = false;
            if (copied < 0 && copied != -ENOENT) return copied;
        }
        aside->name = hidden;
        return 0;
    });
}

void ZelFs::take_back_aside(const std::string& path, const std::string& dir_path,
                            const OpenFileAside& aside) {
    if (!aside.copied) return;
    const std::string hidden_path = join_paths(dir_path, aside.name);
    struct stat st {};
    std::string etag;
    const int r = call_store([&](IObjStore* store) { return store->stat(path, &st, &etag); });
    // The failed rename may have reached the name (a copy applied whose
    // answer was lost, a source that could not be deleted): put the file's
    // bytes back before the copy that holds them goes.
    if (r != 0 || aside.etag.empty() || etag != aside.etag) {
        const int back =
            call_store([&](IObjStore* store) { return store->copy_object(hidden_path, path, true, false); });
        if (back < 0) {
            ZLOG_ERROR("fail to put ` back from `, error `; its bytes stay there", path, hidden_path, back);
            return;
        }
    }
    if (int gone = call_store([&](IObjStore* store) { return store->delete_object(hidden_path); });
        gone < 0) {
        ZLOG_ERROR("fail to delete `, a copy of `, error `", hidden_path, path, gone);
    }
}

void ZelFs::hide_set_aside(DirInode* dir, FileInode* file, const std::string& dir_path,
                           const OpenFileAside& aside) {
    {
        std::lock_guard table(inodes_mutex_);
        dir->erase_child_node(file->name, file->nodeid);
        // The children map is keyed by a view of the name: out while it changes.
        file->name = aside.name;
        file->hidden = true;
        dir->add_child_node_directly(file);
    }
    if (aside.copied) forget_moved_version(file);
    const std::string hidden_path = join_paths(dir_path, aside.name);
    if (negative_cache_) negative_cache_->erase(hidden_path);
    rm_from_staged_cache_if_needed(dir->nodeid, aside.name);
    inode_numbers_.drop(dir->nodeid, aside.name);
    settle_hidden_writer(file, hidden_path);
}

void ZelFs::settle_hidden_writer(FileInode* file, const std::string& path) {
    if (writer_mode_ == WRITER_RANDOM || !file->dirty) return;
    // Seeing it hidden, the writer drops what it holds and aborts its
    // upload; the file shows what the store kept.
    flush_dirty_handle(file);
    adopt_stored_object(file, path);
}

int ZelFs::hide_inode(DirInode* parent, Inode* inode, const std::string& parent_path) {
    RELEASE_ASSERT(!inode->is_dir());
    RELEASE_ASSERT(inode->parent == parent);
    RELEASE_ASSERT(inode->open_ref_cnt > 0);
    const int r = move_to_hidden_name(parent, inode, parent_path, parent, parent_path);
    if (r < 0) return r;
    settle_hidden_writer(static_cast<FileInode*>(inode), join_paths(parent_path, inode->name));
    return 0;
}

int ZelFs::move_hidden_files_aside(const ParentRef& ref, std::string_view name) {
    if (!ref.inode || !ref.inode->is_dir()) return 0;
    auto* dir = static_cast<DirInode*>(ref.inode);
    {
        std::shared_lock lock(dir->rwlock);
        if (hidden_children_only(dir).empty()) return 0;
    }
    // The root before the directory below it, as every lock of two inodes
    // takes the one nearer the root first.
    std::unique_lock root_lock(root_->rwlock);
    std::unique_lock dir_lock(dir->rwlock);
    if (dir->stale) return 0;
    const std::string dir_path = join_paths(ref.path, std::string(name));
    for (Inode* file : hidden_children_only(dir)) {
        std::unique_lock file_lock(file->rwlock);
        ZLOG_INFO("rmdir: hidden file ` of ` moves to the mount root", file->name, dir_path);
        if (int r = move_to_hidden_name(dir, file, dir_path, root_, "/"); r < 0) return r;
    }
    return 0;
}

void ZelFs::delete_hidden_inode(FileInode* inode, const std::string& path) {
    Inode* parent = inode->parent;
    std::unique_lock parent_lock(parent->rwlock);
    std::unique_lock lock(inode->rwlock);
    // Opened again since the last release, or given a name again: the file
    // lives on.
    if (inode->open_ref_cnt != 0 || !inode->hidden) return;
    if (path.empty()) {
        ZLOG_ERROR("fail to delete hidden object, nodeid: `, empty path", inode->nodeid);
        return;
    }
    const int r = call_store([&](IObjStore* store) { return store->delete_object(path); });
    if (r >= 0 || r == -ENOENT) {
        {
            std::lock_guard table(inodes_mutex_);
            inode->stale = true;
        }
        ZLOG_INFO("deleted hidden object `, nodeid: `", path, inode->nodeid);
    } else {
        ZLOG_ERROR("fail to delete hidden object `, error: `", path, r);
    }
}

}  // namespace ZelFileSystem
