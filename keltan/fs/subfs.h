#pragma once
// A file system that shows one directory of another file system as its root.

#include "keltan/fs/filesystem.h"

namespace keltan::fs {

// Every path is joined to `base` (null or empty: paths pass unchanged); a path
// that would climb above the base or make the joined path too long is refused.
// Fails (null, errno EINVAL) when `base` is not a directory of `fs` or is too
// long; `fs` then stays with the caller. With `ownership`, deleting the result
// deletes `fs`.
IFileSystem* new_subfs(IFileSystem* fs, const char* base, bool ownership);

}  // namespace keltan::fs
