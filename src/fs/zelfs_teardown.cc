// The mount's end with files still open (a lazy unmount ends the session
// without their releases): what only their last release would have cleaned
// up is cleaned up here, so that nothing of them stays in the bucket.

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "src/common/zelfs_log.h"
#include "src/fs/read/zel_file_handle.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

void ZelFs::end_open_files() {
    std::vector<std::string> hidden;
    std::vector<IWriter*> writing;
    {
        std::lock_guard table(inodes_mutex_);
        for (const auto& [nodeid, inode] : inodes_) {
            if (inode->is_dir() || inode->stale) continue;
            if (inode->hidden) hidden.push_back(build_path(inode));
            auto* file = static_cast<FileInode*>(inode);
            // Outside random-write mode the word names the handle whose
            // writer holds unflushed writes; random writes upload nothing
            // between two flushes.
            if (writer_mode_ != WRITER_RANDOM && options_.backend_type != ZelFsOptions::kHdfsBackend &&
                file->dirty && file->dirty_fh) {
                IWriter* writer = static_cast<ZelFileHandle*>(file->dirty_fh)->writer();
                if (writer) writing.push_back(writer);
            }
        }
    }
    for (IWriter* writer : writing) writer->abandon();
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
