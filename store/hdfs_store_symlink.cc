// Symbolic links on the HDFS store. The SDK keeps a link's target as a URI
// under the root URI, resolved against the link's directory; it is shown
// again relative to that directory.

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "store/hdfs_store_call.h"
#include "store/symlink_target.h"

namespace ZelFileSystem {

namespace {

namespace fs = std::filesystem;

// Counted in bytes on the link-relative form: get_symlink still returns a target of 4096 bytes,
// while 4097 gives -EIO.
constexpr size_t kMaxShownTarget = 4096;

}  // namespace

// Returns the length of the target in its link-relative form, which can differ from target.size().
// `path` must hold at least its leading slash, since substr(1) throws on an empty view.
ssize_t ZelHdfsStore::put_symlink(std::string_view path, std::string_view target) {
    if (!options_.enable_symlink) return -EOPNOTSUPP;
    if (!check_initialised()) return -EIO;
    const fs::path dir = fs::path(path.substr(1)).parent_path();
    // Works on the text alone and looks nothing up in the store. For the link "/a/b/link" and the
    // target "../c", dir is "a/b", the joined path "a/b/../c", and normal becomes "a/c".
    const std::string normal = (dir / fs::path(target)).lexically_normal().generic_string();
    ZLOG_DEBUG("put hdfs symlink ` -> `(`)", path, normal, target);
    // This test relies on the normalising above, which leaves ".." in a relative path only at its
    // front. There it means a climb above the root: "/a/link" with "../../x" gives "../x" and is
    // refused, while a plain name such as "..x" passes.
    if (normal == ".." || normal.starts_with("../")) {
        ZLOG_ERROR("invalid hdfs symlink target ` -> `(`)", path, normal, target);
        return -EINVAL;
    }
    const std::string target_uri = root_uri_ + "/" + normal;
    const std::string link_uri = full_path(path);
    std::string message;
    const int code = sdk_call("createSymlink", path, [&](mrv_ctx* ctx) {
        MorvaSDK::createSymlink(ctx, target_uri.c_str(), link_uri.c_str(), 0, nullptr);
    }, &message);
    if (code != 0) {
        ZLOG_ERROR("Failed to create symlink: ` -> `, ec: `, msg: `", path, normal, code, message);
        return mrv_error_code_to_posix(code);
    }
    return ssize_t(shown_symlink_target(path, normal).size());
}

int ZelHdfsStore::get_symlink(std::string_view path, std::string& target) {
    if (!options_.enable_symlink) return -EOPNOTSUPP;
    if (!check_initialised()) return -EIO;
    const std::string link_uri = full_path(path);
    char* text = nullptr;
    std::string message;
    const int code = sdk_call("getLinkTarget", path, [&](mrv_ctx* ctx) {
        text = MorvaSDK::getLinkTarget(ctx, link_uri.c_str(), nullptr);
    }, &message);
    if (code != 0) {
        free(text);
        ZLOG_ERROR("Failed to get symlink target: `, ec: `, msg: `", path, code, message);
        return mrv_result_of(code);
    }
    if (!text) return -EIO;
    // The copy lets the SDK's text be freed at once, before any of the returns below. `stored` is
    // a view into this copy, so `uri` has to outlive it.
    const std::string uri(text);
    free(text);
    if (!uri.starts_with(root_uri_)) {
        ZLOG_ERROR("symlink target URI ` does not start with expected prefix `", uri, root_uri_);
        return -EIO;
    }
    std::string_view stored = std::string_view(uri).substr(root_uri_.size());
    if (stored.starts_with('/')) stored.remove_prefix(1);
    const std::string relative = shown_symlink_target(path, stored);
    if (stored.starts_with('/') || relative.size() > kMaxShownTarget) {
        ZLOG_ERROR("symlink target conversion failed: ` -> `", path, uri);
        return -EIO;
    }
    // Assigned last, so the caller's string keeps its old content on every error return.
    target = relative;
    return 0;
}

}  // namespace ZelFileSystem
