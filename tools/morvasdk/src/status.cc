// File statuses and directory listings.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "sdk.h"

using namespace morvasdk;

namespace morvasdk {

// Answers status and listing calls: an SDK path is turned into a local one, a status is filled
// from it, and armed faults then alter the answer. Link targets go back through resolve as SDK
// paths, and a missing entry ends the walk with success, so the caller's next step decides whether
// that is an error or a file to create. Statuses and pages are handed out through counted and come
// back through the free call of the same kind. Strings from the getters point into those objects
// and end with them.
bool follow_links(mrv_ctx* ctx, std::string* local, std::string* sdk_path) {
    // Each round checks one path, so seven links in a row still reach their target in the eighth
    // round. Eight links, or a loop, run out of rounds and fail.
    for (int depth = 0; depth < 8; ++depth) {
        struct stat st;
        if (::lstat(local->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char target[PATH_MAX];
        // readlink writes no terminator, so one byte of the buffer is kept back for it.
        ssize_t n = ::readlink(local->c_str(), target, sizeof(target) - 1);
        if (n < 0) return ctx->fail_errno(errno, "readlink " + *sdk_path);
        target[n] = '\0';
        *sdk_path = target;
        // The SDK path is updated before this step, so a later message names the link being read
        // and not the first path.
        if (!resolve(ctx, target, local)) return false;
    }
    return ctx->fail(MRV_INVALID, "too many levels of links at " + *sdk_path);
}

// A null path becomes an empty string here, because building a std::string from null is undefined.
// Links are followed after begin has succeeded and filled the local path.
bool resolve_followed(Call& call, mrv_ctx* ctx, const char* path, std::string* local) {
    std::string sdk_path = path ? path : "";
    return call.begin(local) && follow_links(ctx, local, &sdk_path);
}

}  // namespace morvasdk

// Armed answers for the statuses of this call: a "type" fault gives them the
// type code ARG, "owner" and "group" the owner or group name ARG (as if the
// service recorded a name this machine may not know).
static void apply_status_faults(const char* entry, mrv_ctx* ctx, const char* path,
                                std::vector<mrv_file_status*> statuses) {
    std::string arg;
    // The three faults are asked for one after another, so a single call can take more than one of
    // them.
    if (take_fault("type", entry, ctx, path, &arg)) {
        // The number is cut to eight bits: "300" gives 44, and text without leading digits gives
        // 0.
        for (mrv_file_status* s : statuses) s->type = uint8_t(strtol(arg.c_str(), nullptr, 10));
    }
    if (take_fault("owner", entry, ctx, path, &arg)) {
        for (mrv_file_status* s : statuses) s->user = arg;
    }
    if (take_fault("group", entry, ctx, path, &arg)) {
        for (mrv_file_status* s : statuses) s->group = arg;
    }
}

// An armed "entry" fault adds one entry named ".." (dotdot), "" (empty) or
// with 256 bytes (long); "truncate" ends the page without a next marker.
static void apply_listing_faults(mrv_ctx* ctx, const char* path, const std::string& base, mrv_list_result* result) {
    std::string arg;
    if (take_fault("entry", "mrv_listDir", ctx, path, &arg)) {
        mrv_file_status odd;
        odd.type = MRV_TYPE_FILE;
        // Any argument other than "dotdot" and "long" gives the empty name, so the path is then
        // just the base with its closing slash.
        odd.path = base + (arg == "dotdot" ? ".." : arg == "long" ? std::string(256, 'x') : "");
        // The entry goes to the end, outside the name order and the page limit: a full page of two
        // becomes three.
        result->entries.push_back(odd);
    }
    if (take_fault("truncate", "mrv_listDir", ctx, path, &arg)) {
        result->truncated = true;
        result->next_marker.clear();
    }
}

// The status carries the path the caller gave even when a link was followed; only the local path
// used for the data changes.
static mrv_file_status* get_status(const char* entry, mrv_ctx* ctx, const char* path, bool follow) {
    Call call(entry, ctx, path);
    std::string local;
    if (!call.begin(&local)) return nullptr;
    std::string sdk_path = path;
    if (follow && !follow_links(ctx, &local, &sdk_path)) return nullptr;
    auto* status = new mrv_file_status;
    if (!fill_status(ctx, local, path, false, status)) {
        // The status has not passed through counted yet, so it is deleted directly and not
        // released.
        delete status;
        return nullptr;
    }
    apply_status_faults(entry, ctx, path, {status});
    return counted<K_STATUS>(status);
}

MRV_EXPORT mrv_file_status* mrv_getFileStatus(mrv_ctx* ctx, const char* path, void*) {
    return get_status("mrv_getFileStatus", ctx, path, true);
}

MRV_EXPORT mrv_file_status* mrv_getFileLinkStatus(mrv_ctx* ctx, const char* path, void*) {
    return get_status("mrv_getFileLinkStatus", ctx, path, false);
}

// Strings taken from this status by the getters must not be used after this call.
MRV_EXPORT void mrv_freeFileStatus(mrv_file_status* status) {
    release<K_STATUS>(status);
}

MRV_EXPORT const char* mrv_getFileStatusPath(mrv_file_status* s) {
    return s ? s->path.c_str() : nullptr;
}
MRV_EXPORT const char* mrv_getFileStatusUser(mrv_file_status* s) {
    return s ? s->user.c_str() : nullptr;
}
MRV_EXPORT const char* mrv_getFileStatusGroup(mrv_file_status* s) {
    return s ? s->group.c_str() : nullptr;
}
MRV_EXPORT uint8_t mrv_getFileStatusType(mrv_file_status* s) {
    return s ? s->type : 0;
}
MRV_EXPORT uint16_t mrv_getFileStatusPerm(mrv_file_status* s) {
    return s ? s->perm : 0;
}
// A null status gives 0, the same as an empty file, so callers must check the pointer to tell them
// apart.
MRV_EXPORT int64_t mrv_getFileStatusSize(mrv_file_status* s) {
    return s ? s->size : 0;
}
MRV_EXPORT int64_t mrv_getFileStatusMtime(mrv_file_status* s) {
    return s ? s->mtime : 0;
}
MRV_EXPORT int64_t mrv_getFileStatusAtime(mrv_file_status* s) {
    return s ? s->atime : 0;
}

// One page of the directory's entries in name order, after the marker
// (the last name of the previous page).
MRV_EXPORT mrv_list_result* mrv_listDir(mrv_ctx* ctx, const char* path, bool, mrv_options* options) {
    Call call("mrv_listDir", ctx, path);
    std::string local;
    if (!call.begin(&local)) return nullptr;
    std::string marker;
    long max_keys = 1000;
    if (options) {
        if (const std::string* m = options->find(OPT_LIST_MARKER)) marker = *m;
        // Zero, negative or unreadable numbers become 1. A page that stops at the limit therefore
        // has at least one entry, which the call to back() below needs.
        if (const std::string* k = options->find(OPT_LIST_MAX_KEYS)) max_keys = std::max(1L, strtol(k->c_str(), nullptr, 10));
    }
    DIR* dir = ::opendir(local.c_str());
    if (!dir) {
        ctx->fail_errno(errno, "list " + std::string(path));
        return nullptr;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        // The comparison is strict and bytewise, like the sort below, so the marker's own name is
        // not repeated. The marker need not exist any more, and an empty one lets all names
        // through.
        if (name != "." && name != ".." && name > marker) names.push_back(std::move(name));
    }
    ::closedir(dir);
    // readdir promises no order, and paging by last name works only on sorted names.
    std::sort(names.begin(), names.end());

    auto* result = counted<K_LIST>(new mrv_list_result);
    std::string base = path;
    // For "/a" the base is "/a/", while "/" stays as it is, so no double slash appears in the
    // paths.
    if (base.empty() || base.back() != '/') base += '/';
    for (const std::string& name : names) {
        // The check comes before adding, so a page is cut only when a further name is waiting.
        // With a limit of 2, the names a, b, c give a and b with marker "b"; the names a, b alone
        // give a page that is not truncated.
        if (long(result->entries.size()) == max_keys) {
            result->truncated = true;
            result->next_marker = result->entries.back().path.substr(base.size());
            break;
        }
        mrv_file_status status;
        // An entry removed meanwhile is left out.
        if (fill_status(ctx, local + "/" + name, base + name, false, &status)) result->entries.push_back(std::move(status));
    }
    // This must come before the pointers are collected, since adding an entry can move the others.
    // It also lets the status faults reach the added entry.
    apply_listing_faults(ctx, path, base, result);
    std::vector<mrv_file_status*> statuses;
    for (mrv_file_status& s : result->entries) statuses.push_back(&s);
    apply_status_faults("mrv_listDir", ctx, path, statuses);
    return result;
}

// The page holds its statuses by value, so they go with it and are not freed one by one.
MRV_EXPORT void mrv_freeListDirResult(mrv_list_result* result) {
    release<K_LIST>(result);
}

MRV_EXPORT int64_t mrv_getListDirResultSize(mrv_list_result* r) {
    return r ? int64_t(r->entries.size()) : 0;
}
MRV_EXPORT bool mrv_isListDirResultTruncated(mrv_list_result* r) {
    return r && r->truncated;
}
// Null means either a complete page or a truncated one without a marker, so callers need the
// truncated flag to tell which.
MRV_EXPORT const char* mrv_getListDirResultNextMarker(mrv_list_result* r) {
    return r && r->truncated && !r->next_marker.empty() ? r->next_marker.c_str() : nullptr;
}
MRV_EXPORT mrv_file_status* mrv_getListDirFileStatus(mrv_list_result* r, int64_t index) {
    return item_at(r ? &r->entries : nullptr, index);
}
