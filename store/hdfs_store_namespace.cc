// Namespace operations of the HDFS store: status, paged listing, emptiness,
// mkdir, removal and renames, each one SDK call (a replacing rename three).

#include <dirent.h>

#include <cerrno>
#include <ctime>
#include <random>

#include "store/user_group_mapping.h"
#include "store/hdfs_store_call.h"

namespace ZelFileSystem {

namespace {

// Answers path-level requests by running SDK calls through sdk_call and turning what comes back
// into POSIX-shaped values. An operation builds the full path, lets a lambda fill a result object,
// copies what it needs out of that object and then frees it, so no SDK pointer leaves this code.
// remove_path and rename_path hand back the raw SDK code, because their callers must tell
// kNotFound from a real failure, and they rely on those callers to have checked that the store is
// initialised.
constexpr int kNotFound = 3001;
constexpr size_t kMaxNameLength = 255;

// The remainder is in milliseconds, so it is scaled to nanoseconds: 1500 gives 1 s and 500000000
// ns.
timespec ms_to_timespec(int64_t ms) { return timespec{ms / 1000, (ms % 1000) * 1000000}; }

// Types 1 and 4 both count as directories. An unlisted type gives 0, so the mode that stat builds
// has no type bits. Keep the cases in step with dirent_type, or stat and listing will disagree
// about the same entry.
mode_t file_type_bits(uint8_t type) {
    switch (type) {
        case 1: case 4: return S_IFDIR;
        case 2: return S_IFREG;
        case 3: return S_IFLNK;
    }
    return 0;
}

uint8_t dirent_type(uint8_t type) {
    switch (type) {
        case 1: case 4: return DT_DIR;
        case 2: return DT_REG;
        case 3: return DT_LNK;
    }
    return DT_UNKNOWN;
}

// Guards against null strings from the SDK, since a string_view must not be built from null. The
// view borrows the text, so use it before the status or list result is freed.
std::string_view text_or_empty(const char* text) { return text ? text : ""; }

// Owns an SDK options object for the length of one operation.
struct SdkOptions {
    mrv_options* handle = MorvaSDK::createOptions();
    SdkOptions() = default;
    SdkOptions(const SdkOptions&) = delete;
    SdkOptions& operator=(const SdkOptions&) = delete;
    ~SdkOptions() { MorvaSDK::freeOptions(handle); }
    void set(const char* key, const std::string& value) { MorvaSDK::setOption(handle, key, value.c_str()); }
};

// The last component of an entry path listed under `dir`, one trailing "/"
// aside on both; empty for an entry that is the directory itself (an entry
// the SDK gives with an empty name), which no directory can hold.
std::string_view entry_name(std::string_view path, std::string_view dir) {
    // Both sides lose their slash so that the comparison below sees "a/" and "a" as the same
    // directory; "a/b/" under "a" gives "b". The result is a view into path, not a copy.
    if (path.ends_with('/')) path.remove_suffix(1);
    if (dir.ends_with('/')) dir.remove_suffix(1);
    if (path == dir) return {};
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name a replaced destination is kept under until the rename is done:
// hidden, in the same directory, unlikely to meet another name.
std::string aside_path(std::string_view path) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    thread_local std::mt19937 rng{std::random_device{}()};
    const bool dir = path.ends_with('/');
    if (dir) path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    // Without any slash rfind gives npos, and npos + 1 wraps to 0: the directory part is empty and
    // the whole path is the name.
    std::string out(path.substr(0, slash + 1));
    out += ".zelfs_hidden_file_";
    out += path.substr(slash + 1);
    out += '_';
    for (int i = 0; i < 8; ++i) out += kAlphabet[rng() % 62];
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Milliseconds since the epoch: 5 s and 250000000 ns give 5250. A path "a/b" ends up as
    // "a/.zelfs_hidden_file_b_", eight random characters, "_" and this number.
    out += "_" + std::to_string(int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    if (dir) out += '/';
    return out;
}

}  // namespace

int ZelHdfsStore::stat(std::string_view path, struct stat* st, std::string*) {
    if (!check_initialised()) return -EIO;
    const std::string full = full_path(path);
    mrv_file_status* status = nullptr;
    std::string message;
    const int code = sdk_call("stat", path, [&](mrv_ctx* ctx) {
        status = options_.enable_symlink ? MorvaSDK::getFileLinkStatus(ctx, full.c_str(), nullptr)
                                         : MorvaSDK::getFileStatus(ctx, full.c_str(), nullptr);
    }, &message);
    if (code != 0) {
        if (code != kNotFound) ZLOG_ERROR("Failed to stat HDFS file: `, ec: `, msg: `", path, code, message);
        if (status) MorvaSDK::freeFileStatus(status);
        return mrv_result_of(code);
    }
    if (!status) return -EIO;
    *st = {};
    st->st_size = MorvaSDK::getFileStatusSize(status);
    st->st_mode = file_type_bits(MorvaSDK::getFileStatusType(status)) |
                  mode_t(int16_t(MorvaSDK::getFileStatusPerm(status)));
    // A null user or group name is looked up as an empty one. The lookups come before the status
    // is freed, as they read its text.
    st->st_uid = username_to_uid(text_or_empty(MorvaSDK::getFileStatusUser(status)));
    st->st_gid = groupname_to_gid(text_or_empty(MorvaSDK::getFileStatusGroup(status)));
    st->st_atim = ms_to_timespec(MorvaSDK::getFileStatusAtime(status));
    st->st_mtim = ms_to_timespec(MorvaSDK::getFileStatusMtime(status));
    MorvaSDK::freeFileStatus(status);
    // The SDK's size of a link is the length of the URI it keeps.
    if (S_ISLNK(st->st_mode)) st->st_size = shown_link_size(path, st->st_size);
    return 0;
}

int ZelHdfsStore::list_dir(std::string_view path, std::vector<ObjDirent>& entries, std::string* marker) {
    entries.reserve(options_.max_list_ret_count);
    // The vector may already hold earlier pages; this marks where the new page begins, so that
    // size_listed_links can be told which entries are new.
    const size_t first = entries.size();
    const int r = do_list_dir(full_path(path), entries, false, options_.max_list_ret_count, marker);
    if (r == 0) size_listed_links(path, entries, first);
    return r;
}

// Appends one page to entries and expects full to be a complete SDK path, not a store path. A
// marker is both input and output: its text goes to the SDK, and the next page's marker replaces
// it. With null, one page is fetched and truncation is not an error.
int ZelHdfsStore::do_list_dir(const std::string& full, std::vector<ObjDirent>& entries, bool flag, int page_size,
                              std::string* marker) {
    if (!check_initialised()) return -EIO;
    SdkOptions list_options;
    list_options.set("MRV_LIST_OPTS_IS_ITERATIVE", "true");
    list_options.set("MRV_LIST_OPTS_MAX_KEYS", std::to_string(page_size));
    list_options.set("MRV_LIST_OPTS_MARKER", marker ? *marker : "");
    mrv_list_result* result = nullptr;
    std::string message;
    const int code = sdk_call("listDir", full, [&](mrv_ctx* ctx) {
        result = MorvaSDK::listDir(ctx, full.c_str(), flag, list_options.handle);
    }, &message);
    if (code != 0 || !result) {
        ZLOG_ERROR("Failed to list HDFS directory: `, ec: `, msg: `", full, code, message);
        if (result) MorvaSDK::freeListDirResult(result);
        // Code 0 gets here when no result came back; it is mapped as -1 so that the caller does
        // not read it as success.
        return mrv_result_of(code == 0 ? -1 : code);
    }
    for (int64_t i = 0; i < MorvaSDK::getListDirResultSize(result); ++i) {
        mrv_file_status* status = MorvaSDK::getListDirFileStatus(result, i);
        if (!status) continue;
        const char* entry_path = MorvaSDK::getFileStatusPath(status);
        if (!entry_path) continue;
        const std::string_view name = entry_name(entry_path, full);
        if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength) {
            ZLOG_WARN("skipped entry with invalid name ` in list results under `", name, full);
            continue;
        }
        const uint8_t type = MorvaSDK::getFileStatusType(status);
        entries.emplace_back(name, MorvaSDK::getFileStatusSize(status),
                             ms_to_timespec(MorvaSDK::getFileStatusMtime(status)), dirent_type(type), std::string(),
                             uint32_t(int32_t(int16_t(MorvaSDK::getFileStatusPerm(status)))),
                             username_to_uid(text_or_empty(MorvaSDK::getFileStatusUser(status))),
                             groupname_to_gid(text_or_empty(MorvaSDK::getFileStatusGroup(status))),
                             ms_to_timespec(MorvaSDK::getFileStatusAtime(status)));
    }
    const bool truncated = MorvaSDK::isListDirResultTruncated(result);
    // Copied into a string of its own, because the result that gave the marker text is freed on
    // the next line.
    const std::string next(truncated ? text_or_empty(MorvaSDK::getListDirResultNextMarker(result)) : "");
    MorvaSDK::freeListDirResult(result);
    // More entries follow but nothing says where: ending here would pass a
    // part of the directory off as all of it.
    if (marker && truncated && next.empty()) {
        ZLOG_ERROR("HDFS listing of ` is truncated but names no next marker", full);
        // The caller's marker keeps its old value here, and the entries of this page stay in the
        // vector.
        return -EIO;
    }
    if (marker) *marker = next;
    return 0;
}

// Lists at most one entry at the root URI and throws it away: only the result code matters. The
// null marker keeps a truncated page from counting as an error.
int ZelHdfsStore::check_bucket(bool) {
    std::vector<ObjDirent> entries;
    return do_list_dir(root_uri_, entries, false, 1, nullptr);
}

// One key is enough to tell empty from not empty, however large the directory is. The out
// parameter is written only when 0 is returned.
int ZelHdfsStore::is_dir_empty(std::string_view path, bool& empty) {
    if (!check_initialised()) return -EIO;
    const std::string full = full_path(path);
    SdkOptions list_options;
    list_options.set("MRV_LIST_OPTS_IS_ITERATIVE", "true");
    list_options.set("MRV_LIST_OPTS_MAX_KEYS", "1");
    mrv_list_result* result = nullptr;
    std::string message;
    const int code = sdk_call("is_dir_empty", path, [&](mrv_ctx* ctx) {
        result = MorvaSDK::listDir(ctx, full.c_str(), false, list_options.handle);
    }, &message);
    if (result) {
        empty = MorvaSDK::getListDirResultSize(result) == 0;
        MorvaSDK::freeListDirResult(result);
        return 0;
    }
    if (code == kNotFound) {
        empty = true;  // a directory that is gone has nothing in it
        return 0;
    }
    ZLOG_ERROR("Failed to check if HDFS directory is empty: `, ec: `, msg: `", path, code, message);
    return mrv_result_of(code == 0 ? -1 : code);
}

int ZelHdfsStore::do_mkdir(std::string_view path, unsigned mode) {
    const std::string full = full_path(path);
    if (!check_initialised()) return -EIO;
    std::string message;
    const int code = sdk_call("mkdir", path, [&](mrv_ctx* ctx) {
        // The mask keeps the permission bits and the sticky bit but drops setuid and setgid: 02755
        // is sent as 0755.
        MorvaSDK::mkdir(ctx, full.c_str(), 1, mode & 01777, nullptr);
    }, &message);
    if (code == 0) return 0;
    ZLOG_ERROR("Failed to create HDFS directory: `, ec: `, msg: `", full, code, message);
    return mrv_error_code_to_posix(code);
}

int ZelHdfsStore::remove_path(const char* op, std::string_view path, std::string* message) {
    const std::string full = full_path(path);
    SdkOptions remove_options;
    return sdk_call(op, path, [&](mrv_ctx* ctx) {
        MorvaSDK::remove(ctx, full.c_str(), 0, remove_options.handle);
    }, message);
}

int ZelHdfsStore::rename_path(const char* op, std::string_view src, std::string_view dst, std::string* message) {
    const std::string full_src = full_path(src);
    const std::string full_dst = full_path(dst);
    SdkOptions rename_options;
    return sdk_call(op, src, [&](mrv_ctx* ctx) {
        MorvaSDK::rename(ctx, full_src.c_str(), full_dst.c_str(), rename_options.handle);
    }, message);
}

int ZelHdfsStore::delete_object(std::string_view path) {
    if (!check_initialised()) return -EIO;
    std::string message;
    const int code = remove_path("remove", path, &message);
    if (code == 0 || code == kNotFound) return 0;
    ZLOG_ERROR("Failed to delete HDFS object: `, ec: `, msg: `", path, code, message);
    return mrv_error_code_to_posix(code);
}

// A replaced destination is first renamed aside, not removed, so that a
// rename that then fails can put it back instead of losing it.
int ZelHdfsStore::replacing_rename(std::string_view src, std::string_view dst, bool replace, bool dir) {
    if (!check_initialised()) return -EIO;
    const char* op = dir ? "rename_dir" : "rename";
    std::string message;
    std::string aside;
    if (replace) {
        // With b in place, renaming a to b takes three steps: b to the aside name, a to b, then
        // removal of the aside name.
        aside = aside_path(dst);
        const int code = rename_path("pre_remove", dst, aside, &message);
        if (code == kNotFound) {
            // There was no destination to move after all. With the aside name empty, neither the
            // restore nor the cleanup below is tried.
            aside.clear();
        } else if (code != 0) {
            if (dir) ZLOG_ERROR("Failed to pre-delete dst for rename_dir: `, ec: `, msg: `", dst, code, message);
            else ZLOG_ERROR("Failed to pre-delete dst for rename: `, ec: `, msg: `", dst, code, message);
            return mrv_result_of(code);
        }
    }
    const int code = rename_path(op, src, dst, &message);
    if (code != 0) {
        if (dir) ZLOG_ERROR("Failed to rename HDFS directory: ` -> `, ec: `, msg: `", src, dst, code, message);
        else ZLOG_ERROR("Failed to rename HDFS object: ` -> `, ec: `, msg: `", src, dst, code, message);
        // Tries to give dst its old content back before returning. The result of this step is not
        // used: the caller gets the error of the rename that failed.
        if (!aside.empty()) rename_path("restore", aside, dst, nullptr);
        return mrv_result_of(code);
    }
    if (!aside.empty()) {
        // By now src stands at dst, so a failed cleanup is only logged and the rename still
        // reports success; an error would make the caller think nothing had moved.
        const int removed = remove_path("remove", aside, &message);
        if (removed != 0 && removed != kNotFound)
            ZLOG_ERROR("Failed to delete HDFS object: `, ec: `, msg: `", aside, removed, message);
    }
    return 0;
}

// dst_exists decides on the aside step: when it is false, a single SDK rename runs without looking
// at dst first. The unnamed flag is ignored.
int ZelHdfsStore::rename_object(std::string_view src, std::string_view dst, bool, bool dst_exists) {
    return replacing_rename(src, dst, dst_exists, false);
}

int ZelHdfsStore::rename_dir(std::string_view src, std::string_view dst, bool dst_exists) {
    return replacing_rename(src, dst, dst_exists, true);
}

}  // namespace ZelFileSystem
