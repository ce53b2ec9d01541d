// Symbolic links of ZelStore. A link's target is stored resolved against the
// link's directory, relative to the mounted root (behind the bucket prefix
// when there is one), and shown as the shortest path from the link's
// directory to the same entry. The size a link reports allows one "../" per
// level of its depth, never less than what is shown.

#include <cerrno>
#include <filesystem>
#include <string>

#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "store/symlink_target.h"
#include "store/zel_store.h"
#include "store/zel_store_call.h"

namespace ZelFileSystem {

using zel_store::failure_result;

namespace {

// Longest stored target, prefix included, and longest shown target.
constexpr size_t kMaxStoredTarget = 1023;
constexpr size_t kMaxShownTarget = 4096;

// The stored form of a link to the mounted root itself.
constexpr std::string_view kRootTarget = ".";

}  // namespace

bool ZelStore::stored_target_too_long(std::string_view target) const {
    const std::string& prefix = options_.bucket_prefix;
    return (prefix.empty() ? target.size() : prefix.size() + 1 + target.size()) > kMaxStoredTarget;
}

bool ZelStore::is_zel_symlink_target_valid(std::string_view target, bool check_components) const {
    if (target.empty() || target.front() == '/') return false;
    if (stored_target_too_long(target)) return false;
    if (!check_components) return true;
    const auto pieces = split_string(target, "/");
    for (size_t i = 0; i < pieces.size(); i++) {
        // A final "/" leaves an empty last piece, which is allowed.
        if (pieces[i].empty() && i + 1 < pieces.size()) return false;
        if (pieces[i] == "." || pieces[i] == "..") return false;
    }
    return true;
}

ssize_t ZelStore::put_symlink(std::string_view path, std::string_view target) {
    if (!options_.enable_symlink) return -EOPNOTSUPP;
    namespace fs = std::filesystem;
    const fs::path parent = fs::path(path.substr(1)).parent_path();
    const fs::path normal = (parent / fs::path(target)).lexically_normal();
    const std::string resolved = normal.generic_string();
    ZLOG_DEBUG("put zel symlink ` -> `(`)", path, target, resolved);
    const bool leaves_root = !normal.empty() && *normal.begin() == "..";
    if (leaves_root || !is_zel_symlink_target_valid(resolved, false)) {
        ZLOG_ERROR("invalid zel symlink target ` -> `(`)", path, target, resolved);
        // A target only too long to keep is refused as a name is.
        return !leaves_root && stored_target_too_long(resolved) ? -ENAMETOOLONG : -EINVAL;
    }
    const std::string stored = options_.bucket_prefix.empty() ? resolved : options_.bucket_prefix + "/" + resolved;
    if (ZEL_STORE_CALL("zel_put_symlink", client_->put_symlink(object_key(path), stored)) < 0) {
        return failure_result();
    }
    return ssize_t(shown_symlink_target(path, resolved).size());
}

int ZelStore::get_symlink(std::string_view path, std::string& target_out) {
    if (!options_.enable_symlink) return -EOPNOTSUPP;
    std::string stored;
    if (ZEL_STORE_CALL("zel_get_symlink", client_->get_symlink(object_key(path), stored)) < 0) {
        return failure_result();
    }
    std::string_view target = stored;
    const std::string& prefix = options_.bucket_prefix;
    if (!prefix.empty()) {
        if (!is_subdir(prefix, stored)) {
            ZLOG_ERROR("skipped invalid symlink target ` -> `", path, stored);
            return -EINVAL;
        }
        target.remove_prefix(prefix.size() + 1);
    }
    // A link to the mounted root is stored as "."; every other "." or ".."
    // component is not in normal form.
    if (target != kRootTarget && !is_zel_symlink_target_valid(target, true)) {
        ZLOG_ERROR("skipped invalid symlink target ` -> `", path, stored);
        return -EINVAL;
    }
    std::string shown = shown_symlink_target(path, target);
    if (shown.size() > kMaxShownTarget) {
        ZLOG_ERROR("skipped too long symlink target ` -> `", path, stored);
        return -ENAMETOOLONG;
    }
    target_out = std::move(shown);
    return 0;
}

}  // namespace ZelFileSystem
