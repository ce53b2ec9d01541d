// Extended attributes live in the HDFS store, which applies its own name
// rules and answers; the object store has none.

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

// Shared path of the four attribute calls: op runs with the store and the inode's path while the
// inode is locked, and its result is returned unchanged. A symlink gets link_answer instead,
// without any store call.
template <typename Op>
int ZelFs::with_xattr_inode(uint64_t nodeid, bool write, int link_answer, Op&& op) {
    if (options_.backend_type != ZelFsOptions::kHdfsBackend || !options_.enable_xattr) return -EOPNOTSUPP;
    InodeRef ref = get_inode_ref(nodeid, INODE_REF_READ);
    if (!ref.inode) return -ESTALE;
    // The store's calls on a link's path may act on what it points to: a
    // link has no attributes of its own here, and takes none.
    const auto run = [&] {
        // Tested inside run, hence under the lock that the branches below take first.
        if (ref.inode->stale) return -ESTALE;
        if (ref.inode->type == INODE_SYMLINK) return link_answer;
        return call_store([&](IObjStore* store) { return op(store, ref.path); });
    };
    int r;
    // Setting and removing exclude every other holder of this inode's lock; getting and listing
    // may run side by side.
    if (write) {
        std::unique_lock lock(ref.inode->rwlock);
        r = run();
    } else {
        std::shared_lock lock(ref.inode->rwlock);
        r = run();
    }
    // Both branches end here, so the reference is given back after errors too, and only once op is
    // done with ref.path.
    return_inode_ref(ref);
    return r;
}

int ZelFs::setxattr(uint64_t nodeid, std::string_view name, const char* value, size_t size, int flags) {
    // A string_view need not end in NUL, while the store takes a C string, hence the copy.
    const std::string n(name);
    return with_xattr_inode(nodeid, true, -EOPNOTSUPP, [&](IObjStore* store, const std::string& path) {
        const int r = store->set_xattr(path, n.c_str(), value, size, flags);
        ZLOG_DEBUG("setxattr, nodeid: `, path: `, name: `, size: `, flags: `, r: `", nodeid, path, n, size, flags, r);
        return r;
    });
}

int ZelFs::getxattr(uint64_t nodeid, std::string_view name, char* buf, size_t size) {
    const std::string n(name);
    // On a link any name is reported as absent, whereas setxattr refuses the operation itself.
    return with_xattr_inode(nodeid, false, -ENODATA, [&](IObjStore* store, const std::string& path) {
        const int r = store->get_xattr(path, n.c_str(), buf, size);
        ZLOG_DEBUG("getxattr, nodeid: `, path: `, name: `, size: `, r: `", nodeid, path, n, size, r);
        return r;
    });
}

int ZelFs::listxattr(uint64_t nodeid, char* buf, size_t size) {
    // For a link the answer 0 is the length of an empty list.
    return with_xattr_inode(nodeid, false, 0, [&](IObjStore* store, const std::string& path) {
        const int r = store->list_xattr(path, buf, size);
        ZLOG_DEBUG("listxattr, nodeid: `, path: `, size: `, r: `", nodeid, path, size, r);
        return r;
    });
}

int ZelFs::removexattr(uint64_t nodeid, std::string_view name) {
    const std::string n(name);
    // Removing from a link fails as for a name that does not exist.
    return with_xattr_inode(nodeid, true, -ENODATA, [&](IObjStore* store, const std::string& path) {
        const int r = store->remove_xattr(path, n.c_str());
        ZLOG_DEBUG("removexattr, nodeid: `, path: `, name: `, r: `", nodeid, path, n, r);
        return r;
    });
}

}  // namespace ZelFileSystem
