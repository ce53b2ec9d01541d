#pragma once
// A depth-first walk over a directory tree that yields the full path of every
// entry that is not a directory. Symbolic links are yielded, never followed.
//
//   for (std::string_view path : Enumerable<Walker>(new Walker(fs, "/cache")))

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

#include "keltan/common/enumerable.h"
#include "keltan/fs/filesystem.h"

namespace keltan::fs {

class Walker {
public:
    // Positions on the first entry below `root`; with a null file system or a
    // root that cannot be opened the walk yields nothing.
    Walker(IFileSystem* fs, std::string_view root);

    // 0 at the next entry, -1 when the walk is over. A directory that cannot
    // be opened is logged and skipped, as is an entry whose path would be
    // longer than the path buffer holds; an entry whose type cannot be found
    // ends the walk.
    int next();
    bool valid() const { return path_len_ != 0; }
    std::string_view get() const { return {path_, path_len_}; }

private:
    bool path_push_back(std::string_view s);
    void path_pop_back(size_t n);
    // Drops the last component, leaving the "/" before it.
    void path_pop_component();
    int enter_dir();
    // 1 for a directory, 0 for anything else, -1 when its type is unknown.
    int is_dir(const dirent* entry);
    void end_walk();

    uint64_t path_len_ = 0;
    IFileSystem* fs_;
    std::deque<std::unique_ptr<DIR>> dirs_;
    char path_[4096];
};

}  // namespace keltan::fs
