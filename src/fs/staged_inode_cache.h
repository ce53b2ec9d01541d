#pragma once
// The attributes and nodeids of inodes that the kernel forgot while their
// attributes were fresh, keyed by parent nodeid and name, so that the next
// lookup of the name hands the kernel the same nodeid without asking the
// store. Its size is bounded by the inode-eviction pass, not by itself.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/fs/inode.h"
#include "src/fs/lru_map.h"

namespace ZelFileSystem {

class StagedInodeCache {
public:
    struct CacheEntry {
        int64_t size = 0;
        timespec mtime{};
        std::string etag;  // empty for directories and links
        uint64_t nodeid = 0;
        InodeType type = INODE_FILE;
        // The forgotten inode's last refresh: the entry expires when the
        // inode's attributes would have.
        time_t attr_time = 0;
    };

    // Entries stay valid for `ttl_sec` seconds from their attr_time.
    explicit StagedInodeCache(uint64_t ttl_sec);

    // "<parent nodeid>/<name>"
    static std::string make_key(uint64_t parent_nodeid, std::string_view name);

    void put(uint64_t parent_nodeid, std::string_view name, std::unique_ptr<CacheEntry> entry) {
        map_.put(make_key(parent_nodeid, name), std::move(entry));
    }
    // The valid entry of the name, removed from the cache; null when none.
    std::unique_ptr<CacheEntry> take(uint64_t parent_nodeid, std::string_view name);
    bool probe(uint64_t parent_nodeid, std::string_view name) { return map_.probe(make_key(parent_nodeid, name)); }
    void erase(uint64_t parent_nodeid, std::string_view name) { map_.erase(make_key(parent_nodeid, name)); }
    size_t size() { return map_.size(); }
    // Drops the least recently staged entries down to `keep`; how many went.
    size_t shrink_to(size_t keep) { return map_.shrink_to(keep); }

    void print_staged_cache_status();

private:
    LruMap<std::unique_ptr<CacheEntry>> map_;
};

}  // namespace ZelFileSystem
