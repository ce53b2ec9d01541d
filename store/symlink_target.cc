/*
 * Converts link targets between the stored form, relative to the mounted root, and the form
 * relative to the link's directory. The work is on the text of the paths; no file is looked up.
 * shown_symlink_target cuts the directory out of the link's path and lets relative_symlink_target
 * build the way from there.
 */
#include "store/symlink_target.h"

#include <filesystem>
#include <vector>

#include "src/common/utils.h"

namespace ZelFileSystem {

std::string normalize_symlink_target(std::string_view target) {
    return std::filesystem::path(target).lexically_normal().string();
}

std::string relative_symlink_target(std::string_view from, std::string_view to) {
    auto components = [](std::string_view path) {
        std::vector<std::string_view> out;
        for (std::string_view part : split_string(path, "/")) {
            if (!part.empty()) out.push_back(part);
        }
        return out;
    };
    const auto from_parts = components(from);
    const auto to_parts = components(to);
    size_t common = 0;
    while (common < from_parts.size() && common < to_parts.size() && from_parts[common] == to_parts[common]) {
        ++common;
    }
    std::string out;
    auto append = [&out](std::string_view part) {
        if (!out.empty()) out += '/';
        out += part;
    };
    for (size_t i = common; i < from_parts.size(); ++i) append("..");
    for (size_t i = common; i < to_parts.size(); ++i) append(to_parts[i]);
    return out.empty() ? "." : out;
}

std::string shown_symlink_target(std::string_view link_path, std::string_view stored) {
    const size_t slash = link_path.rfind('/');
    const std::string_view dir = link_path.substr(0, slash == std::string_view::npos ? 0 : slash);
    // The root is stored as "." but has no components, so it is passed as empty. For link "/a/l",
    // stored "b/c" gives "../b/c".
    std::string shown = relative_symlink_target(dir, stored == "." ? std::string_view() : stored);
    // Splitting into components dropped the final "/", so it is put back here.
    if (stored.ends_with('/') && shown != "." && !shown.ends_with("..")) shown += '/';
    return shown;
}

}  // namespace ZelFileSystem
