#pragma once
// A ZelFs whose tree a test builds by hand, the way lookup adds inodes, with
// views of the lock words and the wait list taken under the table mutex.

#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "src/fs/zelfs.h"

namespace ZelFileSystem::testing {

class TreeFs : public ZelFs {
public:
    explicit TreeFs(const ZelFsOptions& options = {}, BackgroundVCpuEnv env = {})
        : ZelFs(options, env, create_heap_id_manager()) {}
    static ZelFsOptions hdfs() {
        ZelFsOptions options;
        options.backend_type = ZelFsOptions::kHdfsBackend;
        return options;
    }

    DirInode* root() { return root_; }
    // Stops the background threads as the destructor does, so that a test
    // can look at what they left behind.
    using ZelFs::stop_background_threads;

    // A child in the table and in its parent's map, with `lookups` kernel lookups.
    Inode* add(Inode* parent, std::string_view name, InodeType type, uint64_t lookups = 1) {
        auto* dir = static_cast<DirInode*>(parent);
        Inode* inode = create_new_inode(id_manager_->next_id(), name, 0, timespec{}, type, false, dir->nodeid,
                                        dir, "", 0644, 0, 0);
        inode->lookup_cnt = lookups;
        std::unique_lock dir_lock(dir->rwlock);
        std::lock_guard table(inodes_mutex_);
        inodes_.emplace(inode->nodeid, inode);
        dir->add_child_node(inode);
        return inode;
    }

    // Gives the inode another name in the same directory, as a rename does.
    void rename_in_place(Inode* inode, std::string_view new_name) {
        auto* dir = static_cast<DirInode*>(inode->parent);
        std::unique_lock dir_lock(dir->rwlock);
        std::lock_guard table(inodes_mutex_);
        dir->erase_child_node(inode->name, inode->nodeid);
        inode->name = new_name;
        dir->add_child_node(inode);
    }

    void mark_stale(Inode* inode) {
        std::lock_guard table(inodes_mutex_);
        inode->stale = true;
    }

    bool has(uint64_t nodeid) {
        std::lock_guard table(inodes_mutex_);
        return inodes_.count(nodeid) != 0;
    }

    // The inode of that nodeid in the table, or null.
    Inode* find(uint64_t nodeid) {
        std::lock_guard table(inodes_mutex_);
        auto it = inodes_.find(nodeid);
        return it == inodes_.end() ? nullptr : it->second;
    }

    size_t inode_count() {
        std::lock_guard table(inodes_mutex_);
        return inodes_.size();
    }

    struct Words {
        int32_t pathlock;
        int32_t ref_cnt;
        bool operator==(const Words&) const = default;
    };
    Words words(const Inode* inode) {
        std::lock_guard table(inodes_mutex_);
        return {inode->pathlock, inode->ref_cnt};
    }
    // Every inode's words, by nodeid.
    std::map<uint64_t, Words> all_words() {
        std::lock_guard table(inodes_mutex_);
        std::map<uint64_t, Words> out;
        for (auto& [nodeid, inode] : inodes_) out[nodeid] = {inode->pathlock, inode->ref_cnt};
        return out;
    }

    size_t waiters() {
        std::lock_guard table(inodes_mutex_);
        size_t n = 0;
        for (LockQueueElement* e = lock_wait_list_; e; e = e->next) ++n;
        return n;
    }
    // Returns once `n` attempts are parked in the wait list.
    void wait_for_waiters(size_t n) {
        while (waiters() != n) std::this_thread::yield();
    }
};

}  // namespace ZelFileSystem::testing
