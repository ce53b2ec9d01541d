// Shared pieces of the stand-in: metadata beside the backing tree, path
// resolution, file statuses, live-object counts.

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sdk.h"

namespace morvasdk {

// One mutex for the whole process, built on first use. It is not recursive: meta_of, forget_meta
// and move_meta leave locking to their callers, while fill_status, enter, take_fault and leave
// lock it themselves and so must not be called with it held.
std::mutex& meta_mutex() {
    static std::mutex m;
    return m;
}

// Keyed by the local path that resolve produces. The sorted order matters, because for_each_below
// finds a subtree by walking neighbouring keys.
static std::map<std::string, Meta>& meta_table() {
    static std::map<std::string, Meta> t;
    return t;
}

// Inserts an empty Meta when the path has none, so even a status read adds an entry. The reference
// stays good while other keys come and go, until this entry is erased.
Meta& meta_of(const std::string& local_path) {
    return meta_table()[local_path];
}

// Keys at or below path: path itself and path + "/...".
template <typename F>
static void for_each_below(const std::string& path, F f) {
    auto& t = meta_table();
    // Siblings can sort between a path and its children, since '-' and '.' come before '/'. For
    // "/d/a" the walk meets "/d/a", "/d/a-b", "/d/a/c": the middle one is stepped over, and only a
    // key without the prefix, such as "/d/b", ends the loop.
    for (auto it = t.lower_bound(path); it != t.end();) {
        const std::string& k = it->first;
        if (k.compare(0, path.size(), path) != 0) break;
        if (k.size() == path.size() || k[path.size()] == '/') {
            // f returns the iterator to go on from, which lets it erase the current entry.
            it = f(it);
        } else {
            ++it;
        }
    }
}

void forget_meta(const std::string& local_path) {
    for_each_below(local_path, [](auto it) { return meta_table().erase(it); });
}

void move_meta(const std::string& src, const std::string& dst) {
    // Entries are collected first and inserted after the walk, so new keys cannot turn up in the
    // range being walked. Moving "/d/a" to "/d/x" turns "/d/a/c" into "/d/x/c".
    std::vector<std::pair<std::string, Meta>> moved;
    for_each_below(src, [&](auto it) {
        moved.emplace_back(dst + it->first.substr(src.size()), std::move(it->second));
        return meta_table().erase(it);
    });
    // Clears leftovers at the destination, and must come before the inserts or it would drop the
    // moved entries.
    forget_meta(dst);
    for (auto& [k, m] : moved) meta_table()[k] = std::move(m);
}

// Works on the text alone and touches no file, so the entry need not exist. *local is written only
// on success.
bool resolve(mrv_ctx* ctx, const char* path, std::string* local) {
    if (path == nullptr) return ctx->fail(MRV_INVALID, "null path");
    std::string_view p(path);
    const std::string& root = ctx->store->root_uri;
    if (p.compare(0, root.size(), root) != 0) return ctx->fail(MRV_INVALID, "path outside the store: " + std::string(p));
    std::string_view key = p.substr(root.size());
    // Keeps a root "R" from matching "Rx/f", where the rest is "x/f". An empty rest is the root
    // itself.
    if (!key.empty() && key[0] != '/') return ctx->fail(MRV_INVALID, "path outside the store: " + std::string(p));
    // Every element must name an entry of the tree: no way up or out.
    size_t start = 1;
    // Empty elements pass, so the key "/a//b/" is accepted and becomes dir + "/a//b" once the
    // trailing slash is popped below.
    while (start <= key.size()) {
        size_t end = key.find('/', start);
        if (end == std::string_view::npos) end = key.size();
        std::string_view element = key.substr(start, end - start);
        if (element == "." || element == "..") return ctx->fail(MRV_INVALID, "invalid path element in " + std::string(p));
        if (element.size() > 255) return ctx->fail(MRV_NAME_TOO_LONG, "name too long in " + std::string(p));
        start = end + 1;
    }
    *local = ctx->store->dir + std::string(key);
    while (local->size() > ctx->store->dir.size() && local->back() == '/') local->pop_back();
    return true;
}

static int64_t ms_of(const timespec& t) {
    // 5 s and 678900000 ns give 5678; the part below a millisecond is dropped.
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool fill_status(mrv_ctx* ctx, const std::string& local, const std::string& sdk_path, bool follow,
                 mrv_file_status* status) {
    struct stat st;
    if ((follow ? ::stat(local.c_str(), &st) : ::lstat(local.c_str(), &st)) != 0) {
        return ctx->fail_errno(errno, "stat " + sdk_path);
    }
    status->path = sdk_path;
    status->type = S_ISDIR(st.st_mode) ? MRV_TYPE_DIR : S_ISLNK(st.st_mode) ? MRV_TYPE_SYMLINK : MRV_TYPE_FILE;
    status->perm = uint16_t(st.st_mode & 07777);
    // For a link that is not followed, this is the length of its target text.
    status->size = S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size);
    status->mtime = ms_of(st.st_mtim);
    status->atime = ms_of(st.st_atim);
    std::lock_guard<std::mutex> lock(meta_mutex());
    const Meta& m = meta_of(local);
    // Owners come from the metadata, not from the backing file's uid and gid. The store holds no
    // default group, so its user name fills in for both.
    status->user = m.user.empty() ? ctx->store->user : m.user;
    status->group = m.group.empty() ? ctx->store->user : m.group;
    return true;
}

char* heap_string(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    // The extra byte copies the terminating zero.
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Atomic, so counting needs no lock on meta_mutex.
static std::atomic<int64_t> live[K_COUNT];

void count_new(Kind k) {
    live[k].fetch_add(1);
}

void count_free(Kind k) {
    live[k].fetch_sub(1);
}

}  // namespace morvasdk

// Always returns false, through fail. Values without a case, such as ELOOP, become MRV_IO with the
// system's own text.
bool mrv_ctx::fail_errno(int e, const std::string& what) {
    switch (e) {
        case ENOENT: return fail(MRV_NOT_FOUND, what + ": not found");
        case EEXIST: return fail(MRV_EXISTS, what + ": exists");
        case ENOTEMPTY: return fail(MRV_NOT_EMPTY, what + ": directory not empty");
        case ENOTDIR: return fail(MRV_NOT_DIR, what + ": not a directory");
        case EISDIR: return fail(MRV_IS_DIR, what + ": is a directory");
        case EACCES:
        case EPERM: return fail(MRV_ACCESS_DENIED, what + ": access denied");
        case ENAMETOOLONG: return fail(MRV_NAME_TOO_LONG, what + ": name too long");
        case ENOSPC: return fail(MRV_NO_SPACE, what + ": no space");
        case EFBIG: return fail(MRV_FILE_TOO_LARGE, what + ": file too large");
        case EINVAL: return fail(MRV_INVALID, what + ": invalid argument");
        default: return fail(MRV_IO, what + ": " + strerror(e));
    }
}

// Live objects of one kind ("store", "options", "ctx", "io", "status",
// "list", "lock", "xattr", "xattr_list"); -1 for an unknown kind.
extern "C" __attribute__((visibility("default"))) int64_t morvasdk_live_objects(const char* kind) {
    // Must follow the order of enum Kind, as the index found here also picks the counter. A new
    // Kind without a name would leave a null for strcmp to read.
    static const char* const names[morvasdk::K_COUNT] = {"store", "options", "ctx",  "io",        "status",
                                                         "list",  "lock",    "xattr", "xattr_list"};
    for (int k = 0; k < morvasdk::K_COUNT; ++k) {
        if (strcmp(kind, names[k]) == 0) return morvasdk::live[k].load();
    }
    return -1;
}
