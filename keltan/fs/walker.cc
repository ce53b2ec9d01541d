/*
 * Walks the tree with a stack of open directories and one path buffer that names the current
 * place. A path ending in "/" means the top directory's current entry is still to be examined;
 * without the slash, that entry has been dealt with and next must first move past it. An empty
 * path means the walk is over.
 */
#include "keltan/fs/walker.h"

#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/fs/path.h"

namespace keltan::fs {

Walker::Walker(IFileSystem* fs, std::string_view root) : fs_(fs) {
    path_[0] = '\0';
    // The root is opened before its slash is added, and the slash brings the path into the form in
    // which next examines an entry.
    bool opened = fs_ && !root.empty() && path_push_back(root) && enter_dir() == 0 &&
                  (root.back() == '/' || path_push_back("/"));
    if (opened) {
        next();
    } else {
        end_walk();
    }
}

bool Walker::path_push_back(std::string_view s) {
    if (path_len_ + s.size() > kMaxPathLen) return false;
    memcpy(path_ + path_len_, s.data(), s.size());
    path_len_ += s.size();
    path_[path_len_] = '\0';
    return true;
}

void Walker::path_pop_back(size_t n) {
    path_len_ = n < path_len_ ? path_len_ - n : 0;
    path_[path_len_] = '\0';
}

void Walker::path_pop_component() {
    size_t n = 0;
    while (n < path_len_ && path_[path_len_ - 1 - n] != '/') ++n;
    path_pop_back(n);
}

void Walker::end_walk() {
    dirs_.clear();
    path_pop_back(path_len_);
}

int Walker::enter_dir() {
    DIR* dir = fs_->opendir(path_);
    if (!dir) LOG_ERRNO_RETURN(0, -1, "failed to opendir(`)", path_);
    dirs_.emplace_back(dir);
    return 0;
}

// Some file systems do not report an entry's type, so lstat settles it; unlike stat, it does not
// take a link to a directory for a directory.
int Walker::is_dir(const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat st;
    if (fs_->lstat(path_, &st) < 0) LOG_ERRNO_RETURN(0, -1, "failed to lstat '`'", path_);
    return S_ISDIR(st.st_mode);
}

int Walker::next() {
    while (path_len_) {
        if (path_[path_len_ - 1] != '/') {
            path_pop_component();
            dirs_.back()->next();
        }
        const dirent* entry = dirs_.back()->get();
        if (!entry) {
            dirs_.pop_back();
            if (dirs_.empty()) break;
            // For example "/cache/a/" becomes "/cache/a", and the next round cuts it to "/cache/"
            // and advances the parent past "a".
            path_pop_back(1);  // the path names the finished directory now
            continue;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            dirs_.back()->next();
            continue;
        }
        if (!path_push_back(name)) {
            LOG_ERROR("skipped '`': its path would pass ` characters", name, kMaxPathLen);
            // The failed push left the path ending in "/", so the step at the top of the loop will
            // not advance the directory.
            dirs_.back()->next();
            continue;
        }
        int dir = is_dir(entry);
        if (dir < 0) break;
        if (!dir) return 0;
        // A directory must leave room for its "/"; one that cannot be entered
        // keeps the path without it, so the next round moves past it.
        if (path_len_ == kMaxPathLen) {
            LOG_ERROR("skipped directory '`': its path would pass ` characters", name, kMaxPathLen);
            continue;
        }
        if (enter_dir() == 0) path_push_back("/");
    }
    end_walk();
    return -1;
}

}  // namespace keltan::fs
