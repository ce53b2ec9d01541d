/*
 * Moves one cursor over two sources, the local entries and then the store's pages. refresh_dir
 * resets it, next advances it and has fetch_page load a page when the current one is used up, and
 * out_of_order moves it back through cur_list_res and then last_response. fill_cnt is only reset
 * or lowered here, so the caller must raise it for each entry it delivers.
 */
#include "src/fs/zel_dir_handle.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

ZelDirHandle::ZelDirHandle(ZelFs* fs, DirInode* dir, std::string path, uint64_t last_response_limit)
    : fs(fs), dir(dir), path(std::move(path)), last_response_limit(last_response_limit),
      local_it(local_entries.end()), next_page_(fs) {}

const ObjDirent* ZelDirHandle::current() const {
    if (local_it != local_entries.end()) return &local_it->second;
    return pos_ < cur_list_res.size() ? &cur_list_res[pos_] : nullptr;
}

int ZelDirHandle::fetch_page() {
    // A page can be empty after the filter without being the last; only an empty marker ends the
    // listing, so the loop goes on until it has entries or that marker.
    for (;;) {
        const int r = next_page_.take(path, cur_list_res, &marker);
        if (r < 0) return r;
        // Pages that lead back to a position the listing was at would be
        // listed round and round for ever.
        if (!marker.empty() && !markers_.insert(marker).second) {
            ZLOG_ERROR("listing of ` goes round: a page leads back to `", path, escape_control_chars(marker));
            cur_list_res.clear();
            return -EIO;
        }
        if (!marker.empty()) next_page_.start(path, marker);
        objects_over_prefixes_.filter(cur_list_res);
        if (!cur_list_res.empty() || marker.empty()) break;
    }
    list_started = true;
    return 0;
}

int ZelDirHandle::refresh_dir(LocalEntries& local) {
    local_entries.swap(local);
    local_it = local_entries.begin();
    pos_ = 0;
    fill_cnt = 0;
    marker.clear();
    cur_list_res.clear();
    last_response.clear();
    objects_over_prefixes_.restart();
    markers_.clear();
    next_page_.drop();
    list_started = false;
    // The store is asked once the local entries are used up.
    if (!local_entries.empty()) return 0;
    return fetch_page();
}

int ZelDirHandle::next(bool* fetched) {
    if (fetched) *fetched = false;
    if (local_it != local_entries.end() && ++local_it != local_entries.end()) return 1;
    for (;;) {
        // Coming from the last local entry with no page loaded, pos_ becomes 1 against a size of
        // 0, which leads to the first fetch.
        if (++pos_ >= cur_list_res.size()) {
            pos_ = 0;
            const size_t keep = std::min<size_t>(last_response_limit, cur_list_res.size());
            last_response.assign(std::make_move_iterator(cur_list_res.end() - keep),
                                 std::make_move_iterator(cur_list_res.end()));
            cur_list_res.clear();
            // The marker is also empty before the first page; list_started tells that case from
            // the end.
            if (list_started && marker.empty()) return 0;
            if (const int r = fetch_page(); r < 0) return r;
            if (fetched) *fetched = true;
            if (cur_list_res.empty()) return 0;
        }
        // A name given as a local entry is not given twice.
        if (!is_local(cur_list_res[pos_])) return 1;
    }
}

// Example: fill_cnt 10 and index 7 need 3 steps back. With pos_ 5 and a local name at 3, the
// entries at 4, 2 and 1 count, and pos_ becomes 1. If the page runs out first, the count goes on
// in last_response, whose tail from the found entry is moved to the front of the page. Steps that
// would reach into the local entries end in true.
bool ZelDirHandle::out_of_order(int64_t index, bool* repositioned) {
    if (repositioned) *repositioned = false;
    if (index == fill_cnt) return false;
    if (local_it != local_entries.end() || index > fill_cnt) return true;
    const int64_t steps = fill_cnt - index;
    int64_t count = 0;
    // Entries of the page that were given locally were never delivered from it.
    for (size_t p = pos_; p-- > 0;) {
        if (is_local(cur_list_res[p]) || ++count != steps) continue;
        ZLOG_INFO("[cur_list_res] Jump backwards to `, fill_cnt: `, cur_list_res size: `, pos_: `, last_response size: `",
                  index, fill_cnt, cur_list_res.size(), pos_, last_response.size());
        pos_ = p;
        fill_cnt = index;
        if (repositioned) *repositioned = true;
        return false;
    }
    for (size_t q = last_response.size(); q-- > 0;) {
        if (is_local(last_response[q]) || ++count != steps) continue;
        ZLOG_INFO("[last_response] Jump backwards to `, fill_cnt: `, cur_list_res size: `, pos_: `, last_response size: `",
                  index, fill_cnt, cur_list_res.size(), pos_, last_response.size());
        cur_list_res.insert(cur_list_res.begin(), std::make_move_iterator(last_response.begin() + q),
                            std::make_move_iterator(last_response.end()));
        last_response.erase(last_response.begin() + q, last_response.end());
        pos_ = 0;
        fill_cnt = index;
        if (repositioned) *repositioned = true;
        return false;
    }
    return true;
}

}  // namespace ZelFileSystem
