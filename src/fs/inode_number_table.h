#pragma once
// The nodeids of entries whose inodes left memory after the kernel forgot
// them, keyed by parent nodeid and name, so that the next inode of the same
// path gets the same nodeid (the st_ino programs see) while the mount runs:
// tar, find's loop check and rsync -H compare numbers taken earlier. An
// inode that leaves memory stale (removed, replaced, gone from the store)
// leaves nothing here. The least recently kept entries go beyond
// `capacity`; their paths then get new numbers. A modification time a
// program set stays with the path too, for as long as it is shown.

#include <cstdint>
#include <string_view>

#include "src/fs/inode.h"
#include "src/fs/lru_map.h"

namespace ZelFileSystem {

class InodeNumberTable {
public:
    explicit InodeNumberTable(uint64_t capacity);

    void keep(uint64_t parent_nodeid, std::string_view name, uint64_t nodeid, const ProgramMtime& mtime);
    // The nodeid kept for the entry, which leaves the table; 0 for none.
    uint64_t take(uint64_t parent_nodeid, std::string_view name);
    // The time kept for the entry, which leaves the table; none when none.
    ProgramMtime take_program_mtime(uint64_t parent_nodeid, std::string_view name);
    // The nodeid kept for the entry, which stays; 0 for none.
    uint64_t peek(uint64_t parent_nodeid, std::string_view name);
    // The entry's object was removed or replaced: a new one gets a new number.
    void drop(uint64_t parent_nodeid, std::string_view name);

private:
    LruMap<uint64_t> map_;
    // Only the paths whose time is still shown, a few.
    LruMap<ProgramMtime> mtimes_;
};

}  // namespace ZelFileSystem
