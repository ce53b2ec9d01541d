// What a file learns when its object moves inside the store: a server-side
// copy gives the object a new ETag and time, so the version the inode knew is
// forgotten (the next refresh learns the new one, and reads meanwhile check
// none), and its open handles must read it under its new key.

#include <time.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

// Files below `dir` that are not stale, at any depth. The inode-table mutex
// is held.
void collect_live_files_below(const DirInode* dir, std::vector<FileInode*>& out) {
    for (const auto& [name, child] : dir->children) {
        if (child->stale) continue;
        if (child->is_dir()) {
            collect_live_files_below(static_cast<const DirInode*>(child), out);
        } else if (child->type == INODE_FILE) {
            out.push_back(static_cast<FileInode*>(child));
        }
    }
}

}  // namespace

void ZelFs::forget_moved_version(FileInode* file) {
    file->path_generation.fetch_add(1);
    if (file->dirty || file->unstored) return;  // the writer's view holds
    file->etag.clear();
    file->attr_time = 0;
}

void ZelFs::forget_versions_below(DirInode* dir) {
    std::vector<FileInode*> files;
    {
        std::lock_guard table(inodes_mutex_);
        collect_live_files_below(dir, files);
        // Pinned, so that a forget cannot take them before they are locked.
        for (FileInode* file : files) ++file->ref_cnt;
    }
    for (FileInode* file : files) {
        {
            std::unique_lock lock(file->rwlock);
            forget_moved_version(file);
        }
        drop_ref(file);
    }
}

void ZelFs::adopt_stored_object(FileInode* file, const std::string& path) {
    struct stat st {};
    std::string etag;
    const int r = call_store([&](IObjStore* store) { return store->stat(path, &st, &etag); });
    if (r == 0) {
        refresh_inode_from_store(file, st, etag);
        return;
    }
    file->etag.clear();
    if (r == -ENOENT) {
        // Nothing was stored: the file holds nothing.
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        file->update_attr(0, now, timespec{});
        return;
    }
    ZLOG_WARN("fail to stat `, nodeid: `, r: `", path, file->nodeid, r);
    file->attr_time = 0;
}

}  // namespace ZelFileSystem
