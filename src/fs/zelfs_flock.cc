// Whole-file locks kept by the HDFS store. Requests never wait: a blocking
// lock would hold a FUSE worker for as long as another holder likes, so
// only non-blocking locks and unlocks are offered.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "src/fs/hdfs/hdfs_file_handle.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

// The store's lock type for a flock operation, or -1 when it is not offered.
short lock_type_of(int op) {
    if ((op & ~LOCK_NB) == LOCK_UN) return F_UNLCK;
    if (!(op & LOCK_NB)) return -1;
    if ((op & ~LOCK_NB) == LOCK_EX) return F_WRLCK;
    if ((op & ~LOCK_NB) == LOCK_SH) return F_RDLCK;
    return -1;
}

}  // namespace

int ZelFs::flock(uint64_t nodeid, uint64_t fh, int op, uint64_t lock_owner) {
    if (options_.backend_type != ZelFsOptions::kHdfsBackend) return -EOPNOTSUPP;
    const short type = lock_type_of(op);
    if (type < 0) return -EOPNOTSUPP;
    return with_inode_write_locked(nodeid, [&](const InodeRef& ref) {
        const int r = call_store(
            [&](IObjStore* store) { return store->set_lock(ref.path, 0, 0, type, long(getpid()), lock_owner); });
        if (r == 0 && fh != 0) {
            auto* handle = static_cast<HdfsFileHandle*>(reinterpret_cast<IFileHandleFuseLL*>(fh));
            handle->set_flock(type != F_UNLCK, lock_owner);
        }
        return r;
    });
}

}  // namespace ZelFileSystem
