#pragma once
// Whether a mount may take over a cache directory. The disk cache finds the
// files of an earlier mount again, but its pool counts every file under the
// directory as a cache file and evicts by truncating and removing it: a
// directory that holds anything the disk cache does not make is never taken.

#include <string>

namespace ZelFileSystem {

// 1 when `dir` holds an entry that the disk cache does not make, 0 when it
// holds none (an empty directory too), -1 when it cannot be read (errno).
// The disk cache makes: the probe directory "tmp" (with at most its probe
// file), a leftover probe file of the pool, and directories named by the
// first 3 characters of a hash text holding only regular cache files named
// by the other 19, with up to four "+" appended, in a directory that only
// root and the mount's user can change. When the entry in the way is a
// symbolic link, which the disk cache never makes, or such a directory that
// another user can change, `why` (if given) receives that, with the entry's
// path below `dir`.
int check_disk_cache_dir(const std::string& dir, std::string* why = nullptr);

}  // namespace ZelFileSystem
