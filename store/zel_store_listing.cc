// Listings of ZelStore: directory pages, emptiness and every descendant.

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "keltan/thread/thread.h"
#include "src/common/fault_injector.h"
#include "src/common/zelfs_log.h"
#include "store/zel_store.h"
#include "store/zel_store_call.h"

namespace ZelFileSystem {

using keltan::objstore_from_keltan::ListObjectsCBParameters;
using keltan::objstore_from_keltan::ListObjectsParameters;
using zel_store::call_result;

namespace {

using ListDelegate = TempDelegate<int, const ListObjectsCBParameters&>;

// The part of a listed key below the listed prefix.
std::string_view name_under(std::string_view key, std::string_view prefix) {
    // Clamped because substr throws when the start lies past the end; a key shorter than the
    // prefix gives an empty name instead.
    return key.substr(std::min(prefix.size(), key.size()));
}

}  // namespace

bool is_obj_name_valid(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 2 keeps the NUL in the searched set; a view made from the plain literal
    // would end before it.
    return name.size() <= ObjDirent::MAX_NAME_LEN && name.find_first_of(std::string_view("/\0", 2)) == name.npos;
}

int ZelStore::zel_list_objects(std::string_view prefix, ListCallback callback, bool delimiter, int max_keys,
                               std::string* marker) {
    ListObjectsParameters params;
    params.version = options_.use_list_obj_v2 ? 2 : 1;
    params.delimiter = delimiter;
    params.max_keys = uint16_t(max_keys);
    // The errno set by a callback that stops the listing comes out here as the negative result;
    // is_dir_empty and list_dir_descendants rely on that to recognize their own -EINTR.
    return call_result(ZEL_STORE_CALL("zel_list_objects", client_->list_objects(prefix, callback, params, marker)));
}

int ZelStore::list_growing_pages(std::string_view key, ListCallback callback, int page) {
    std::string marker;
    for (;;) {
        // The marker carries the position from one page to the next. A start of 2 gives pages of
        // 2, 8, 32 and then 100 keys, so an early stop costs little and a long listing still needs
        // few requests.
        const int r = zel_list_objects(key, callback, false, page, &marker);
        if (r < 0 || marker.empty()) return r;
        page = std::min(page * 4, 100);
    }
}

int ZelStore::list_dir(std::string_view path, std::vector<ObjDirent>& entries, std::string* marker) {
    const std::string key = dir_key(path);
    const int depth = zel_store::entries_depth(path);
    // A negative option counts as 0; converted directly to size_t it would ask for a huge
    // reservation.
    const size_t page = size_t(std::max(options_.max_list_ret_count, 0));
    if (entries.capacity() < page) entries.reserve(page);

    auto add = [&](const ListObjectsCBParameters& p) {
        add_listed_entry(p, key, depth, entries);
        ZELFS_FAULT_POINT(FI_Readdir_list_Delay, [] { keltan::thread_usleep(300'000); });
        return 0;
    };
    // Entries already in the vector stay in front, so link sizing is told where this listing's own
    // begin. It is skipped on failure, which can leave some entries appended.
    const size_t first = entries.size();
    const int r = zel_list_objects(key, ListDelegate(add), true, 0, marker);
    if (r == 0 && options_.enable_symlink) size_listed_links(path, entries, first);
    return r;
}

void ZelStore::add_listed_entry(const ListObjectsCBParameters& p, std::string_view dir_key, int depth,
                                std::vector<ObjDirent>& entries) const {
    std::string_view name = name_under(p.key, dir_key);
    if (p.is_common_prefix) {
        // Listed at "/", a prefix ends in one; without it, it would name
        // the same directory as the prefix with it.
        const bool delimited = name.ends_with('/');
        if (delimited) name.remove_suffix(1);
        // A key such as "a//x" listed under "a/" yields the prefix "a//", whose name is empty once
        // its "/" is removed, so it is refused here.
        if (delimited && is_obj_name_valid(name)) {
            entries.emplace_back(name, 0, timespec{}, DT_DIR, std::string());
        } else {
            ZLOG_WARN("skipped dir obj ` in list results under prefix `", p.key, dir_key);
        }
    } else if (is_obj_name_valid(name)) {
        const bool link = options_.enable_symlink && p.type == "Symlink";
        // Entries of "/a/b" have depth 2, just as link_depth gives for "/a/b/l", so listing and
        // stat start from the same size estimate.
        const int64_t size = link ? int64_t(symlink_size_with_root_backtrack(p.size, depth)) : p.size;
        entries.emplace_back(name, size, timespec{p.mtime, 0}, link ? DT_LNK : DT_REG, std::string(p.etag));
    } else if (!name.empty()) {
        // An empty name is the directory's own object: no entry, nothing to say.
        ZLOG_WARN("skipped file obj ` in list results under prefix `", p.key, dir_key);
    }
}

int ZelStore::is_dir_empty(std::string_view path, bool& empty) {
    empty = true;
    const std::string key = dir_key(path);
    auto other_than_self = [&](const ListObjectsCBParameters& p) {
        if (p.key == key) return 0;
        empty = false;
        errno = EINTR;
        return -1;
    };
    // A first page of two keys has room for the directory's own object and one other. A directory
    // without any key also counts as empty, so the answer does not prove that it exists.
    const int r = list_growing_pages(key, ListDelegate(other_than_self), 2);
    // Only the callback's own stop becomes success. After any other failure empty may still be
    // true, so the result has to be checked first.
    return r == -EINTR && !empty ? 0 : r;
}

int ZelStore::list_dir_descendants(std::string_view path, std::vector<std::string>& names,
                                   std::function<bool()> keep_going, bool* has_dir_object) {
    const std::string key = dir_key(path);
    if (has_dir_object) *has_dir_object = false;
    bool stopped = false;
    auto add = [&](const ListObjectsCBParameters& p) {
        // Asked before each key, so the key at hand is not added on a stop. The call then returns
        // 0 with the names gathered so far, and the caller must know itself that the list is
        // partial.
        if (keep_going && !keep_going()) {
            stopped = true;
            errno = EINTR;
            return -1;
        }
        // Without a bucket prefix, listing "/a" turns the key "a/b/c" into "b/c" and a nested
        // directory's own object "a/b/" into "b/", its final "/" kept.
        const std::string_view name = name_under(p.key, key);
        if (!name.empty()) {
            names.emplace_back(name);
        } else if (has_dir_object) {
            *has_dir_object = true;
        }
        return 0;
    };
    const int r = zel_list_objects(key, ListDelegate(add), false, 0, nullptr);
    return r == -EINTR && stopped ? 0 : r;
}

}  // namespace ZelFileSystem
