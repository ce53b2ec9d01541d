#pragma once
// The key under which the file system's name-keyed caches keep a directory
// entry: "<parent nodeid>/<name>". A directory that moves keeps its nodeid,
// so the keys of the entries below it stay right.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace ZelFileSystem {

inline std::string entry_key(uint64_t parent_nodeid, std::string_view name) {
    char id[32];
    const int n = std::snprintf(id, sizeof(id), "%" PRIu64, parent_nodeid);
    std::string key;
    key.reserve(n + 1 + name.size());
    key.append(id, n).append("/").append(name);
    return key;
}

}  // namespace ZelFileSystem
