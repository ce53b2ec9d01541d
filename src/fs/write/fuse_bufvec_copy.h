#pragma once
// Copies the bytes of a write from libfuse's buffer vector, whose entries are
// memory or file descriptors (the FUSE device, a pipe of a splice), into one
// destination buffer.

#include <sys/types.h>

#include <cstddef>

struct fuse_bufvec;

namespace ZelFileSystem {

// Copies up to `count` bytes from the vector's current entry and offset into
// dst and advances the vector past them. Fewer bytes come back when a
// descriptor reaches its end, when a read fails after some bytes arrived, or
// when the vector ends; a read that fails before any byte arrived gives
// -errno. Each call is timed into the per-thread node "fuse_bufv_copy".
ssize_t copy_from_fuse_bufvec(fuse_bufvec* bufvec, char* dst, size_t count);

// The next `count` bytes of the vector where they already lie in memory, in
// its current entry; null when they do not, and they must be copied.
const char* fuse_bufvec_in_memory(const fuse_bufvec* bufvec, size_t count);

}  // namespace ZelFileSystem
