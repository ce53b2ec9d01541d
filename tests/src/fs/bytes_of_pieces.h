#pragma once
// The bytes that a read reply or a pin hands over, its pieces joined in order.

#include <sys/uio.h>

#include <string>

#include "src/fs/pinned_range.h"

namespace ZelFileSystem::testing {

inline std::string bytes_of(const iovec* pieces, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    return out;
}

inline std::string bytes_of(const PinnedRange& pinned) { return bytes_of(pinned.pieces, pinned.count); }

}  // namespace ZelFileSystem::testing
