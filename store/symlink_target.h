#pragma once
// Link targets as the stores keep them, relative to the mounted root, and as
// readlink shows them, relative to the link's own directory, so a link stays
// valid wherever the bucket is mounted.

#include <string>
#include <string_view>

namespace ZelFileSystem {

// The lexically normal form of a target: no repeated "/", no "." component,
// no name followed by "..", no ".." right after the root; a trailing "/"
// stays unless the last component is ".."; "." for an empty result.
std::string normalize_symlink_target(std::string_view target);

// The path that leads from directory `from` to `to`, both relative to the
// same root and normal: a ".." for every component of `from` after the
// common ones, then the rest of `to`; "." when they are the same.
std::string relative_symlink_target(std::string_view from, std::string_view to);

// What readlink shows for the link at `link_path` ("/a/l") whose target is
// kept as `stored`, normal and relative to the mounted root ("." for the
// root itself): the shortest path from the link's directory, so a target
// written in normal form reads back byte for byte. A final "/" stays.
std::string shown_symlink_target(std::string_view link_path, std::string_view stored);

}  // namespace ZelFileSystem
