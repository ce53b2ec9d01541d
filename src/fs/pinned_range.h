#pragma once
// Cached bytes a read answers from in place: the runs of memory that hold them,
// in file order, held until the matching unpin.

#include <sys/uio.h>

#include <cstddef>

namespace ZelFileSystem {

struct PinnedRange {
    // A read no larger than a cache block spans at most two blocks; more
    // pieces than this are answered by copying instead.
    static constexpr int kMaxPieces = 4;
    iovec pieces[kMaxPieces];
    int count = 0;
    // The pin fetched the range and the fetch failed: its error is the read's
    // answer, and no copying read asks the store again.
    bool fetch_failed = false;

    void add(void* base, size_t len) { pieces[count++] = {base, len}; }
};

}  // namespace ZelFileSystem
