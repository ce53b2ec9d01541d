/*
 * Both maps use the same key, built from parent nodeid and name, but they evict and empty
 * separately: taking a number leaves the kept time behind, while drop clears both.
 */
#include "src/fs/inode_number_table.h"

#include "src/fs/entry_key.h"

namespace ZelFileSystem {

InodeNumberTable::InodeNumberTable(uint64_t capacity)
    : map_(capacity), mtimes_(capacity, [](const std::string&, const ProgramMtime& m) { return m.live(); }) {}

void InodeNumberTable::keep(uint64_t parent_nodeid, std::string_view name, uint64_t nodeid,
                            const ProgramMtime& mtime) {
    std::string key = entry_key(parent_nodeid, name);
    // This put copies the key, so it must come before the one below, which moves it away.
    if (mtime.live()) mtimes_.put(key, mtime);
    map_.put(std::move(key), nodeid);
}

uint64_t InodeNumberTable::take(uint64_t parent_nodeid, std::string_view name) {
    // 0 can stand for none because HeapIdManager hands out nodeids from 2 up.
    return map_.take(entry_key(parent_nodeid, name)).value_or(0);
}

ProgramMtime InodeNumberTable::take_program_mtime(uint64_t parent_nodeid, std::string_view name) {
    return mtimes_.take(entry_key(parent_nodeid, name)).value_or(ProgramMtime{});
}

uint64_t InodeNumberTable::peek(uint64_t parent_nodeid, std::string_view name) {
    return map_.peek(entry_key(parent_nodeid, name)).value_or(0);
}

void InodeNumberTable::drop(uint64_t parent_nodeid, std::string_view name) {
    const std::string key = entry_key(parent_nodeid, name);
    map_.erase(key);
    mtimes_.erase(key);
}

}  // namespace ZelFileSystem
