#pragma once
// Scoped references that a request holds on inodes while it works: a pin
// keeps an inode in memory; a path lock also keeps its path (every ancestor
// below the root read-locked) and, for a write lock, the inode exclusive.

#include <condition_variable>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/fs/inode.h"

namespace ZelFileSystem {

// Values of Inode::pathlock besides a count of readers.
inline constexpr int32_t PATHLOCK_WRITE = -1;
// Added to the reader count (32-bit wrap-around, so the word turns negative)
// while a writer waits: no new reader gets in until the last one leaves.
inline constexpr int32_t PATHLOCK_WAIT_OFFSET = INT32_MIN;

struct InodeRef {
    Inode* inode = nullptr;  // null when the request failed
    std::string path;        // empty for a pin
    bool write_locked = false;
};

struct ParentRef {
    DirInode* parent = nullptr;  // null when the request failed
    Inode* inode = nullptr;      // the live child of that name, write-locked
    std::string path;            // the directory's path
};

struct ParentRef2 {
    ParentRef ref1;
    ParentRef ref2;
};

// "/" and the names from below the root down to `bottom`; one allocation.
// The caller keeps the names on the way still (the inode-table mutex).
std::string build_path(const Inode* bottom);

// One attempt to take path locks, parked in the wait list until a release
// lets it succeed; it lives on the waiting thread's stack. A one-sided
// attempt leaves the second half null.
struct LockQueueElement {
    LockQueueElement* next = nullptr;
    std::condition_variable cond;
    Inode* inode1 = nullptr;
    std::string* path1 = nullptr;
    std::string_view name1;
    Inode** wnode1 = nullptr;
    Inode* inode2 = nullptr;
    std::string* path2 = nullptr;
    std::string_view name2;
    Inode** wnode2 = nullptr;
    bool done = false;
    int32_t result = 0;
};

}  // namespace ZelFileSystem
