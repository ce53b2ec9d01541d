/*
 * Stores each path with the steady-clock millisecond of its last put; the map asks the freshness
 * callback whether such an entry still counts.
 */
#include "src/fs/negative_cache.h"

#include <chrono>

#include "src/common/zelfs_log.h"

namespace ZelFileSystem {

namespace {

// A steady clock, so setting the wall clock neither prolongs nor ends an entry's life.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

NegativeCache::NegativeCache(uint64_t capacity, uint64_t ttl_sec)
    : map_(capacity, [ttl_sec](const std::string&, const int64_t& stamp_ms) {
          return is_fresh(static_cast<uint64_t>(steady_ms()), stamp_ms, ttl_sec);
      }) {}

void NegativeCache::put(std::string path) {
    map_.put(std::move(path), steady_ms());
}

void NegativeCache::erase_by_prefix(std::string_view prefix) {
    const size_t before = map_.size();
    // With the prefix "/a/", "/a/b" goes and "/ab" stays.
    map_.erase_if([prefix](const std::string& key) { return key.starts_with(prefix); });
    const size_t now = map_.size();
    ZLOG_INFO("entry num before: `, entry num now: `", before, now);
}

}  // namespace ZelFileSystem
