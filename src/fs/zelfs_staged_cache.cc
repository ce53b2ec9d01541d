// The file system's side of the staged inode cache: the same nodeid for a
// name the kernel forgot a moment ago, without asking the store.

#include <mutex>

#include "src/fs/zelfs.h"

namespace ZelFileSystem {

bool ZelFs::lookup_from_staged_cache_if_enabled(uint64_t parent_nodeid, std::string_view name, struct stat* st,
                                                std::string* etag, time_t* attr_time) {
    if (!staged_cache_enabled()) return false;
    auto entry = staged_cache_->take(parent_nodeid, name);
    if (!entry) return false;
    if (st) {
        st->st_size = entry->size;
        st->st_mtim = entry->mtime;
        st->st_mode = Inode::default_mode(entry->type);
        st->st_ino = entry->nodeid;
    }
    if (attr_time) *attr_time = entry->attr_time;
    if (etag) *etag = std::move(entry->etag);
    return true;
}

uint64_t ZelFs::nodeid_for_new_inode(uint64_t parent_nodeid, std::string_view name, uint64_t staged_nodeid) {
    // Both remember the same nodeid when both have the name; the table's
    // leaves with it either way.
    const uint64_t kept = inode_numbers_.take(parent_nodeid, name);
    if (staged_nodeid != 0) {
        // Only the taker of the staged entry can bring the nodeid back, so it
        // cannot enter the table between this check and the insertion.
        std::lock_guard table(inodes_mutex_);
        if (inodes_.count(staged_nodeid) == 0) return staged_nodeid;
    }
    // Kept only once its inode left the inode table.
    return kept != 0 ? kept : id_manager_->next_id();
}

bool ZelFs::exists_in_staged_cache(uint64_t parent_nodeid, std::string_view name) {
    return staged_cache_enabled() && staged_cache_->probe(parent_nodeid, name);
}

void ZelFs::rm_from_staged_cache_if_needed(uint64_t parent_nodeid, std::string_view name) {
    if (staged_cache_enabled()) staged_cache_->erase(parent_nodeid, name);
}

void ZelFs::increment_inode_lookupcnt(Inode* inode, uint64_t parent_nodeid, std::string_view name) {
    // A staged entry of a name the kernel holds again would outlive the
    // inode's own, fresher attributes.
    if (inode->lookup_cnt == 0) rm_from_staged_cache_if_needed(parent_nodeid, name);
    ++inode->lookup_cnt;
}

}  // namespace ZelFileSystem
