#pragma once
// Full paths that the store recently reported absent, so that a lookup can
// answer ENOENT and a creation can skip its existence check without asking
// the store again.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/fs/lru_map.h"

namespace ZelFileSystem {

class NegativeCache {
public:
    // At most `capacity` paths, each believed for `ttl_sec` seconds.
    NegativeCache(uint64_t capacity, uint64_t ttl_sec);

    bool probe(std::string_view path) { return map_.probe(path); }
    // Remembers the path as absent from now on.
    void put(std::string path);
    void erase(std::string_view path) { map_.erase(path); }
    // Forgets every path that begins with `prefix` (a directory's path and
    // "/" forgets everything below it).
    void erase_by_prefix(std::string_view prefix);
    size_t size() { return map_.size(); }

    // Whether an entry stamped at `stamp_ms` (steady clock) still holds at
    // `now_ms`; an entry exactly `ttl_sec` old has expired.
    static bool is_fresh(uint64_t now_ms, int64_t stamp_ms, uint64_t ttl_sec) {
        return now_ms - static_cast<uint64_t>(stamp_ms) < ttl_sec * 1000;
    }

    // Hits of lookups and creations, for log lines.
    static inline std::atomic<uint64_t> lookup_cache_hit_cnt_{0};
    static inline std::atomic<uint64_t> create_cache_hit_cnt_{0};

private:
    LruMap<int64_t> map_;  // path -> steady-clock ms of the last put
};

}  // namespace ZelFileSystem
