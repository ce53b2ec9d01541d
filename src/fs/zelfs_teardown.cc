// The mount's end with files still open (a lazy unmount ends the session
// without their releases): what only their last release would have cleaned
// up is cleaned up here, so that nothing of them stays in the bucket.

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/common/zelfs_log.h"
#include "src/fs/read/zel_file_handle.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

void ZelFs::track_open_handle(IFileHandleFuseLL* handle) {
    if (options_.backend_type == ZelFsOptions::kHdfsBackend) return;
    std::lock_guard lock(open_handles_mutex_);
    open_handles_.insert(handle);
}

void ZelFs::untrack_open_handle(IFileHandleFuseLL* handle) {
    if (options_.backend_type == ZelFsOptions::kHdfsBackend) return;
    std::lock_guard lock(open_handles_mutex_);
    open_handles_.erase(handle);
}

void ZelFs::end_open_files() {
    std::unordered_set<IFileHandleFuseLL*> handles;
    {
        std::lock_guard lock(open_handles_mutex_);
        handles.swap(open_handles_);
    }
    for (IFileHandleFuseLL* handle : handles) static_cast<ZelFileHandle*>(handle)->abandon();
    std::vector<std::string> hidden;
    {
        std::lock_guard table(inodes_mutex_);
        for (const auto& [nodeid, inode] : inodes_) {
            if (inode->hidden && !inode->stale) hidden.push_back(build_path(inode));
        }
    }
    for (const std::string& path : hidden) {
        const int r = call_store([&](IObjStore* store) { return store->delete_object(path); });
        if (r >= 0 || r == -ENOENT) {
            ZLOG_INFO("deleted hidden object ` of a file still open at the mount's end", path);
        } else {
            ZLOG_ERROR("fail to delete hidden object `, error: `", path, r);
        }
    }
}

}  // namespace ZelFileSystem
