#include "src/fs/inode_number_table.h"

#include "src/fs/entry_key.h"

namespace ZelFileSystem {

void InodeNumberTable::keep(uint64_t parent_nodeid, std::string_view name, uint64_t nodeid) {
    map_.put(entry_key(parent_nodeid, name), nodeid);
}

uint64_t InodeNumberTable::take(uint64_t parent_nodeid, std::string_view name) {
    return map_.take(entry_key(parent_nodeid, name)).value_or(0);
}

uint64_t InodeNumberTable::peek(uint64_t parent_nodeid, std::string_view name) {
    return map_.peek(entry_key(parent_nodeid, name)).value_or(0);
}

void InodeNumberTable::drop(uint64_t parent_nodeid, std::string_view name) {
    map_.erase(entry_key(parent_nodeid, name));
}

}  // namespace ZelFileSystem
