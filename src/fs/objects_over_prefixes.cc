#include "src/fs/objects_over_prefixes.h"

#include <dirent.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace ZelFileSystem {

namespace {

std::string_view name_of(const ObjDirent& entry) {
    return {entry.name, entry.name_len};
}

// Whether `key` sorts between the object `name` and its prefix `name/`.
bool before_prefix_of(std::string_view key, std::string_view name) {
    return key.size() > name.size() && key.starts_with(name) && static_cast<unsigned char>(key[name.size()]) < '/';
}

}  // namespace

void ObjectsOverPrefixes::filter(std::vector<ObjDirent>& page) {
    std::unordered_set<std::string_view> objects;
    for (const ObjDirent& entry : page) {
        if (entry.type != DT_DIR) objects.insert(name_of(entry));
    }
    std::erase_if(page, [&](const ObjDirent& entry) {
        if (entry.type != DT_DIR) return false;
        const std::string_view name = name_of(entry);
        return objects.contains(name) ||
               std::find(open_objects_.begin(), open_objects_.end(), name) != open_objects_.end();
    });

    // The page in the store's order: an object by its name, a prefix by its
    // name and "/".
    std::vector<std::string> keys;
    keys.reserve(page.size());
    for (const ObjDirent& entry : page) {
        keys.emplace_back(name_of(entry));
        if (entry.type == DT_DIR) keys.back() += '/';
    }
    std::sort(keys.begin(), keys.end());
    for (std::string& key : keys) {
        while (!open_objects_.empty() && !before_prefix_of(key, open_objects_.back())) open_objects_.pop_back();
        if (!key.ends_with('/')) open_objects_.push_back(std::move(key));
    }
}

}  // namespace ZelFileSystem
