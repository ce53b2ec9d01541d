#pragma once
// One open directory: the position in its listing from which the kernel's
// successive readdir calls continue. A listing gives the directory's local
// entries first (files whose data the store does not have yet), in name
// order, then the store's pages without the names already given, and a
// name both an object and a key prefix only once, as the object. Only the
// current page and a tail of the previous one are kept, enough for the
// kernel to continue, or step back a little, without asking the store again;
// the page after the current one is on its way meanwhile.
//
// The handle has no lock for its listing state: callers serialise its use
// (plain readdir under `mutex`, readdirplus under the directory's write lock).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "keltan/common/estring.h"
#include "src/fs/listing_next_page.h"
#include "src/fs/objects_over_prefixes.h"
#include "store/obj_dirent.h"

namespace ZelFileSystem {

class DirInode;
class ZelFs;

class ZelDirHandle {
public:
    using LocalEntries = std::map<estring, ObjDirent, std::less<>>;

    // Nothing is listed until the first refresh_dir.
    ZelDirHandle(ZelFs* fs, DirInode* dir, std::string path, uint64_t last_response_limit);
    ZelDirHandle(const ZelDirHandle&) = delete;
    ZelDirHandle& operator=(const ZelDirHandle&) = delete;

    // Restarts the listing with these local entries (taken over by a swap)
    // and loads the first store page unless local entries come first. 0 or
    // the failing fetch's negative errno.
    int refresh_dir(LocalEntries& local);
    // Makes the following entry current: 1, 0 at the end of the listing, or
    // a failed fetch's negative errno. *fetched (may be null) tells whether a
    // new page was loaded.
    int next(bool* fetched);
    // False when `index` is the current entry's index or the handle could
    // step back to it (then *repositioned, which may be null, is set); true
    // when the caller must list again from the start.
    bool out_of_order(int64_t index, bool* repositioned);

    // The current entry: the local one while they last, else the page's
    // entry at pos_; null when there is none.
    const ObjDirent* current() const;
    static std::string_view name_of(const ObjDirent& entry) { return {entry.name, entry.name_len}; }

    std::mutex mutex;
    ZelFs* const fs;
    DirInode* const dir;
    const std::string path;
    std::vector<ObjDirent> cur_list_res;
    std::string marker;  // of the next page; empty at the start and after the last
    bool list_started = false;
    uint64_t pos_ = 0;
    int64_t fill_cnt = 0;  // entries delivered since the restart
    std::vector<ObjDirent> last_response;
    const uint64_t last_response_limit;
    LocalEntries local_entries;
    LocalEntries::iterator local_it;
    // Inodes whose readdirplus lookup no delivered entry has used yet.
    std::unordered_set<uint64_t> remembered_nodeids;

private:
    bool is_local(const ObjDirent& entry) const { return local_entries.count(name_of(entry)) != 0; }
    // Fetches pages into cur_list_res until one has entries or the listing ends.
    int fetch_page();

    ObjectsOverPrefixes objects_over_prefixes_;
    // The positions of the pages fetched since the restart.
    std::unordered_set<std::string> markers_;
    ListingNextPage next_page_;
};

}  // namespace ZelFileSystem
