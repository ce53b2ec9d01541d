/*
 * Keeps staged entries in an LRU map whose validity check compares each entry's attr_time with the
 * wall clock. Taking an entry removes it and moves its ownership to the caller.
 */
#include "src/fs/staged_inode_cache.h"

#include "src/common/zelfs_log.h"
#include "src/fs/entry_key.h"
#include "src/fs/wall_clock.h"

namespace ZelFileSystem {

StagedInodeCache::StagedInodeCache(uint64_t ttl_sec)
    : map_(LruMap<std::unique_ptr<CacheEntry>>::kUnlimited,
           [ttl_sec](const std::string&, const std::unique_ptr<CacheEntry>& entry) {
               // With a ttl of 60, an entry 59 seconds old is still valid and one exactly 60
               // seconds old is not.
               return wall_clock_now() - static_cast<double>(entry->attr_time) < static_cast<double>(ttl_sec);
           }) {}

std::string StagedInodeCache::make_key(uint64_t parent_nodeid, std::string_view name) {
    return entry_key(parent_nodeid, name);
}

std::unique_ptr<StagedInodeCache::CacheEntry> StagedInodeCache::take(uint64_t parent_nodeid,
                                                                     std::string_view name) {
    auto value = map_.take(make_key(parent_nodeid, name));
    if (!value) return nullptr;
    RELEASE_ASSERT(value->get());
    return std::move(*value);
}

void StagedInodeCache::print_staged_cache_status() {
    ZLOG_INFO("[SystemInfo] staged cache size: `", map_.size());
}

}  // namespace ZelFileSystem
