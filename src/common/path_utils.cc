/*
 * Joins, compares and normalises paths as text, and builds the start-up checks of the directory
 * options on that. normalize_dir_flag() turns an option into the form that dir_conflict() and
 * validate_dir_params() compare, so it has to run before them. validate_dir_params() opens the
 * directories only once the textual checks have passed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "src/common/checked_dir.h"
#include "src/common/utils.h"

namespace fs = std::filesystem;

std::string join_paths(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back() == '/' || b.front() == '/') return a + b;
    return a + "/" + b;
}

std::string add_backslash(const std::string& path) {
    if (path.empty() || path.back() == '/') return path;
    return path + "/";
}

std::string remove_prepend_backslash(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path.substr(1);
    return path;
}

bool is_subdir(const std::string& parent, const std::string& child) {
    if (parent.empty() || child.empty()) return false;
    const std::string p = add_backslash(parent);
    const std::string c = add_backslash(child);
    // The added slashes keep "/a/" from matching "/ab/", and the strict size test makes equal
    // paths, with or without a final slash, not nested.
    return p.size() < c.size() && c.starts_with(p);
}

std::string normalize_path(std::string_view path) {
    if (path.empty()) return {};
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(path), ec);
    if (ec) return {};
    std::string normal = absolute.lexically_normal().string();
    // "/a/b/.." normalises to "/a/" and loses its slash here; the size test keeps "/" itself from
    // becoming empty, which callers would read as failure.
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

bool normalize_dir_flag(std::string& dir) {
    if (dir.empty()) return true;
    // Tested before normalising, because normalize_path() would quietly resolve a relative path
    // against the current directory.
    if (dir.front() != '/') {
        fprintf(stderr, "ERROR: directory must be an absolute path: %s\n", dir.c_str());
        return false;
    }
    std::string normal = normalize_path(dir);
    if (normal.empty()) {
        fprintf(stderr, "ERROR: cannot normalize directory: %s\n", dir.c_str());
        return false;
    }
    dir = std::move(normal);
    return true;
}

bool dir_conflict(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    if (a == b) {
        fprintf(stderr, "ERROR: %s cannot be the same as %s\n", a.c_str(), b.c_str());
        return true;
    }
    if (is_subdir(a, b) || is_subdir(b, a)) {
        fprintf(stderr, "ERROR: %s and %s cannot be nested\n", a.c_str(), b.c_str());
        return true;
    }
    return false;
}

bool validate_dir_params(std::string_view log_dir, std::string_view cache_dir, std::string_view temp_dir,
                         std::string_view mountpoint, mode_t log_dir_mode) {
    const std::string log(log_dir), cache(cache_dir), temp(temp_dir), mount(mountpoint);
    if (log == "/" || cache == "/" || temp == "/") {
        fprintf(stderr, "ERROR: directory cannot be the root directory\n");
        return false;
    }
    if (dir_conflict(log, mount) || dir_conflict(cache, mount) || dir_conflict(temp, mount) ||
        dir_conflict(log, cache))
        return false;
    // A copy, because the caller chooses the log directory's mode while the rest of its rule is
    // fixed.
    DirRule log_rule = kLogDirRule;
    log_rule.mode = log_dir_mode;
    const struct {
        const std::string& path;
        const DirRule& rule;
    } dirs[] = {{log, log_rule}, {cache, kDiskCacheDirRule}, {temp, kStagingDirRule}};
    for (const auto& d : dirs) {
        if (d.path.empty()) continue;
        const int fd = open_checked_dir(d.path, d.rule);
        if (fd < 0) return false;
        // Opening the directory was the check itself, so the descriptor is not kept.
        close(fd);
    }
    return true;
}
