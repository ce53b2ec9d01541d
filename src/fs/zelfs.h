#pragma once
// The file system proper. Every live inode sits in its inode table; requests
// reach them through scoped references with path locks.
//
// Lock order, outermost first:
//  1. path locks, through the references below (all or nothing: an attempt
//     that cannot take everything holds nothing while it waits);
//  2. inode rwlocks, a parent's before a child's; the two parents of a rename
//     by depth from the root first (fewer path components), then by nodeid,
//     so that an ancestor always comes before its descendant;
//  3. a directory handle's mutex and the cache locks;
//  4. the inode-table mutex, held only for short table and counter updates.
// A path-lock waiter blocks its OS thread on a condition variable of the
// inode-table mutex. That suits a FUSE worker, whose vCPU runs only that
// request; never take a path lock on a store executor's vCPU, where the
// blocked OS thread would stall every request of that vCPU.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "options/zel_fs_options.h"
#include "src/fs/inode.h"
#include "src/fs/inode_ref.h"

namespace ZelFileSystem {

class ZelFs {
public:
    // The strength of an InodeRef.
    enum InodeRefPathType : int {
        INODE_REF_PIN = 0,    // the inode stays in memory
        INODE_REF_READ = 1,   // and it and its ancestors are read-locked
        INODE_REF_WRITE = 2,  // and the inode itself is write-locked
    };

    // Builds the root and sets the process-wide stat defaults from the options.
    ZelFs(const ZelFsOptions& options, std::unique_ptr<IIdManager> id_manager);
    ~ZelFs();
    ZelFs(const ZelFs&) = delete;
    ZelFs& operator=(const ZelFs&) = delete;

    // Builds an inode that is in no table and no directory yet.
    Inode* create_new_inode(uint64_t nodeid, std::string_view name, uint64_t size, const timespec& mtime,
                            InodeType type, bool dirty, uint64_t parent_nodeid, Inode* parent,
                            std::string_view etag, uint32_t mode, uint32_t uid, uint32_t gid);

    // A null `inode` (or `parent`) means the nodeid is unknown or a path
    // lock met a stale inode. A write path lock is never asked for the root.
    InodeRef get_inode_ref(uint64_t nodeid, InodeRefPathType type);
    // The directory read-locked and its live child of that name write-locked.
    ParentRef get_inode_ref(uint64_t parent_nodeid, std::string_view name);
    // Both sides of a rename, taken together or not at all.
    ParentRef2 get_inode_ref(uint64_t parent_nodeid1, std::string_view name1, uint64_t parent_nodeid2,
                             std::string_view name2);
    // Failed references may be given back too; they are ignored.
    void return_inode_ref(const InodeRef& ref);
    void return_inode_ref(const ParentRef& ref);
    void return_inode_ref(const ParentRef2& ref);

    // Takes back `n` lookups and removes the inode when nothing holds it any
    // more, then with `recursive` a parent left without references. Called
    // with no lock of the file system held. 0, or -ESTALE for an unknown nodeid.
    int try_invalidate_inode(unsigned long nodeid, unsigned long n, bool recursive);

protected:
    // Runs the attempt and, when it must wait, parks it in the wait list
    // until a release lets it through. Called with the inode-table mutex
    // held. On failure *last1 (*last2 for a second side) tells whether the
    // directory it started from was left without references.
    int lock_paths(LockQueueElement& attempt, std::unique_lock<std::mutex>& table_lock, bool* last1,
                   bool* last2 = nullptr);
    // Retries every parked attempt; after every release of path locks.
    void wake_lock_waiters();
    // Releases one side under the table mutex; returns the nodeid left
    // without references that should be invalidated, or 0.
    uint64_t release_parent_ref(const ParentRef& ref);
    // Drops a reference taken directly on the counter, without wake-ups.
    void drop_ref(Inode* inode);

    ZelFsOptions options_;
    std::unique_ptr<IIdManager> id_manager_;
    DirInode* root_ = nullptr;
    std::map<uint64_t, Inode*> inodes_;
    // Guards inodes_, every pathlock and ref_cnt, and the lock wait list.
    std::mutex inodes_mutex_;
    LockQueueElement* lock_wait_list_ = nullptr;
};

}  // namespace ZelFileSystem
