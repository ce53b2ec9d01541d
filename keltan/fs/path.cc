/*
 * Scans paths in place to split them into components, check how far they climb, and create their
 * directories from the top down.
 */
#include "keltan/fs/path.h"

#include "keltan/common/alog.h"

namespace keltan::fs {

void Path::iterator::set(const char* p) {
    len_ = 0;
    if (!p) return;
    while (p < end_ && *p == '/') ++p;
    start_ = p;
    while (p < end_ && *p != '/' && *p != '\0') ++p;
    len_ = p - start_;
}

// For "a/../../b" the level goes 1, 0, -1, so the answer is false although "b" descends again.
bool Path::level_valid() const {
    int level = 0;
    for (std::string_view part : *this) {
        if (part == ".") continue;
        if (part == "..") {
            if (--level < 0) return false;
        } else {
            ++level;
        }
    }
    return true;
}

int mkdir_recursive(const std::string_view& path, IFileSystem* fs, unsigned mode) {
    if (path.empty()) return 0;
    if (path.size() > kMaxPathLen) LOG_ERROR_RETURN(ENAMETOOLONG, -1, "pathname too long");
    // 4094 characters, an added leading "/" and the terminating zero just fill it.
    char buf[4096];
    size_t len = 0;
    if (path[0] != '/') buf[len++] = '/';
    memcpy(buf + len, path.data(), path.size());
    len += path.size();
    buf[len] = '\0';
    for (size_t i = 1; i < len; ++i) {
        if (buf[i] != '/') continue;
        buf[i] = '\0';
        int ret = fs->mkdir(buf, mode);
        buf[i] = '/';
        if (ret < 0 && errno != EEXIST) return -1;
    }
    return 0;
}

}  // namespace keltan::fs
