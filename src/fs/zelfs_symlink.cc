// Symbolic links: made with a target relative to the link's directory, and
// read back from the store on every readlink.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <string>

#include "src/common/zelfs_log.h"
#include "store/symlink_target.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

// Refuses a disabled feature or an empty target first, then reduces an absolute target to one
// relative to the link, so create_internal only receives a relative text to store.
int ZelFs::symlink(uint64_t parent, std::string_view name, std::string_view target, uid_t uid, gid_t gid,
                   uint64_t* nodeid, struct stat* attr) {
    ZLOG_INFO("symlink. parent: `, name: `, link: `", parent, name, target);
    if (!options_.enable_symlink) return -EOPNOTSUPP;
    if (target.empty()) return -EINVAL;
    std::string stored = normalize_symlink_target(target);
    if (stored.starts_with('/')) {
        // Only a target inside the mount can be kept, relative to the link.
        const std::string& mountpoint = options_.mountpoint;
        // The size test asks for at least one character after the mountpoint and its slash, and
        // keeps the index below in range. With mountpoint "/mnt/z", "/mnt/z/a" passes (8 > 7),
        // "/mnt/z/" does not, and "/mnt/zoo/a" fails on the slash test.
        if (mountpoint.empty() || stored.size() <= mountpoint.size() + 1 || !stored.starts_with(mountpoint) ||
            stored[mountpoint.size()] != '/') {
            ZLOG_WARN("Absolute symlink target not under mountpoint: `", stored);
            return -EINVAL;
        }
        InodeRef ref = get_inode_ref(parent, INODE_REF_READ);
        if (!ref.inode) return -ESTALE;
        // ref.path is read here, so the reference goes back only afterwards.
        stored = relative_symlink_target(ref.path, std::string_view(stored).substr(mountpoint.size() + 1));
        return_inode_ref(ref);
    }
    return create_internal(parent, name, 0, nodeid, attr, nullptr, INODE_SYMLINK, stored, 0777, uid, gid);
}

int ZelFs::readlink(uint64_t nodeid, char* buf, size_t size) {
    if (!options_.enable_symlink) return -EOPNOTSUPP;
    InodeRef ref = get_inode_ref(nodeid, INODE_REF_READ);
    if (!ref.inode) return -ESTALE;
    int r;
    {
        // The stale test and the store call share one hold of the lock.
        std::shared_lock lock(ref.inode->rwlock);
        std::string target;
        if (ref.inode->stale) {
            r = -ESTALE;
        } else if (r = call_store([&](IObjStore* store) { return store->get_symlink(ref.path, target); });
                   r >= 0) {
            // A target longer than the buffer is cut to size bytes; no NUL is added, so the caller
            // must use the returned count.
            const size_t n = std::min(size, target.size());
            memcpy(buf, target.data(), n);
            r = static_cast<int>(n);
        }
    }
    return_inode_ref(ref);
    return r;
}

}  // namespace ZelFileSystem
