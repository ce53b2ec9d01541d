#pragma once
// Internals of the stand-in MorvaSDK: a store maps its root URI onto a local
// backing directory; owners, extended attributes and locks live in memory
// beside it, shared by every store of the process on the same directory.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/mrv_sdk_api.h"

// Error codes, as the SDK reports them through a context.
enum MrvCode : int32_t {
    MRV_OK = 0,
    MRV_INVALID = 1000,
    MRV_NO_SPACE = 1003,
    MRV_IO = 1007,
    MRV_NOT_FOUND = 3001,
    MRV_FILE_TOO_LARGE = 3002,
    MRV_NAME_TOO_LONG = 3003,
    MRV_NOT_SUPPORTED = 4000,
    MRV_ACCESS_DENIED = 4108,
    MRV_NOT_EMPTY = 4109,
    MRV_NOT_DIR = 4110,
    MRV_EXISTS = 4111,
    MRV_IS_DIR = 4119,
    MRV_LOCK_CONFLICT = 4122,
    MRV_NO_XATTR = 4200,
};

// Options the stand-in reads itself.
inline constexpr const char OPT_LOCAL_DIR[] = "fs.zel.local.dir";
inline constexpr const char OPT_KEY_FILE[] = "fs.zel.local.keyFile";
inline constexpr const char OPT_ACCESS_KEY_ID[] = "fs.zel.accessKeyId";
inline constexpr const char OPT_ACCESS_KEY_SECRET[] = "fs.zel.accessKeySecret";
inline constexpr const char OPT_LIST_MAX_KEYS[] = "MRV_LIST_OPTS_MAX_KEYS";
inline constexpr const char OPT_LIST_MARKER[] = "MRV_LIST_OPTS_MARKER";

// The largest file the store takes, in bytes.
inline constexpr int64_t MAX_FILE_SIZE = int64_t(1) << 44;

// File status type codes.
enum MrvType : uint8_t { MRV_TYPE_DIR = 1, MRV_TYPE_FILE = 2, MRV_TYPE_SYMLINK = 3 };

struct mrv_options {
    std::map<std::string, std::string> values;
    const std::string* find(const char* key) const {
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    }
};

struct mrv_store {
    std::string root_uri;
    std::string dir;  // backing directory, without a trailing "/"
    std::map<std::string, std::string> options;
    std::string user;  // from init
    bool initialised = false;
};

struct mrv_io {
    std::string local_path;
    int fd = -1;
    int64_t position = 0;
    bool readable = false;
    bool append = false;
};

struct mrv_ctx {
    mrv_store* store;
    mrv_io* io;
    int32_t code = MRV_OK;
    std::string message;

    // Records a failure; returns false so that callers can `return fail(...)`.
    bool fail(int32_t c, std::string m) {
        code = c;
        message = std::move(m);
        return false;
    }
    // Records the failure that errno e of a system call means.
    bool fail_errno(int e, const std::string& what);
    // False with the code set when a file would end past MAX_FILE_SIZE.
    bool fits(int64_t end, const std::string& what) {
        return end <= MAX_FILE_SIZE || fail(MRV_FILE_TOO_LARGE, what + ": past the largest file size");
    }
};

struct mrv_file_status {
    std::string path;
    std::string user;
    std::string group;
    uint8_t type = 0;
    uint16_t perm = 0;
    int64_t size = 0;
    int64_t mtime = 0;
    int64_t atime = 0;
};

struct mrv_list_result {
    std::vector<mrv_file_status> entries;
    bool truncated = false;
    std::string next_marker;
};

struct mrv_lock_info {
    int64_t offset = 0;
    int64_t length = 0;
    int32_t type = 0;
    int64_t pid = 0;
    uint64_t owner = 0;
};

struct mrv_xattr {
    int32_t ns = 0;
    std::string name;
    std::string value;
};

struct mrv_xattr_list {
    std::vector<mrv_xattr> items;
};

namespace morvasdk {

// What the stand-in keeps per backing path besides the bytes.
struct Meta {
    std::string user;
    std::string group;
    std::map<std::string, std::string> xattrs;  // namespace 0 only
    std::vector<mrv_lock_info> locks;
};

// Guards every Meta and the fault table; stands in for the service's own
// serialisation.
std::mutex& meta_mutex();
// The metadata of a local path, created on first use.
Meta& meta_of(const std::string& local_path);
// Drops the metadata of local_path and of everything below it.
void forget_meta(const std::string& local_path);
// Moves the metadata of src (and below) to dst.
void move_meta(const std::string& src, const std::string& dst);

// The local path of a full SDK path of ctx's store; false (with the code set
// on ctx) when the path is not under the root URI or leaves the tree.
bool resolve(mrv_ctx* ctx, const char* path, std::string* local);

// Fills a status from lstat (or stat when follow) of a local path; the
// status path is the full SDK path given.
bool fill_status(mrv_ctx* ctx, const std::string& local, const std::string& sdk_path, bool follow,
                 mrv_file_status* status);

// A heap copy for the caller to free().
char* heap_string(const std::string& s);

// Faults and the call log (faults.cc). enter: true when the call must fail
// (the code and message are then set on ctx; a code of 0 gives a null or
// empty result without failure). path may be null.
bool enter(const char* entry_point, mrv_ctx* ctx, const char* path);
// The argument of an armed fault of kind `verb` ("count", "truncate",
// "entry", "type", "namespace") for this call, consuming one of its calls;
// false when none applies.
bool take_fault(const char* verb, const char* entry_point, mrv_ctx* ctx, const char* path, std::string* arg);
// Appends "entry_point path code" to the call log, when one is configured.
void leave(const char* entry_point, mrv_ctx* ctx, const char* path);

// Live objects per kind, for leak checks.
enum Kind { K_STORE, K_OPTIONS, K_CTX, K_IO, K_STATUS, K_LIST, K_LOCK, K_XATTR, K_XATTR_LIST, K_COUNT };
void count_new(Kind k);
void count_free(Kind k);

// An object handed out to the caller, counted until it comes back.
template <Kind K, typename T>
T* counted(T* object) {
    count_new(K);
    return object;
}
template <Kind K, typename T>
void release(T* object) {
    if (object == nullptr) return;
    count_free(K);
    delete object;
}

// Item index of a result's items, owned by the result; null when out of range.
template <typename T>
T* item_at(std::vector<T>* items, int64_t index) {
    return items && index >= 0 && index < int64_t(items->size()) ? &(*items)[size_t(index)] : nullptr;
}

}  // namespace morvasdk

namespace morvasdk {

// One entry-point call: applies faults and the initialised test, resolves
// the path (when local is given) and writes the call log line at the end.
class Call {
public:
    Call(const char* entry_point, mrv_ctx* ctx, const char* path) : entry_(entry_point), ctx_(ctx), path_(path) {}
    ~Call() { leave(entry_, ctx_, path_); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // False when the call must not go on (the code is set on the context).
    bool begin(std::string* local = nullptr) {
        if (ctx_ == nullptr || ctx_->store == nullptr) return false;
        if (enter(entry_, ctx_, path_)) return false;
        if (!ctx_->store->initialised) return ctx_->fail(MRV_INVALID, "store not initialised");
        return local == nullptr || resolve(ctx_, path_, local);
    }

private:
    const char* entry_;
    mrv_ctx* ctx_;
    const char* path_;
};

// Follows symbolic links (stored with their target URI as link text) from
// local/sdk_path until a non-link; false with the code set when a target is
// outside the store or the chain is too long.
bool follow_links(mrv_ctx* ctx, std::string* local, std::string* sdk_path);
// Begins the call and resolves its path to the local path of what it leads
// to: the attribute calls (size, mode, owner, times, extended attributes)
// act on what a link points to.
bool resolve_followed(Call& call, mrv_ctx* ctx, const char* path, std::string* local);

}  // namespace morvasdk

#define MRV_EXPORT extern "C" __attribute__((visibility("default")))

// Every entry point is declared from the one list the program loads by, so a
// definition that differs from it does not compile.
#define MRV_DECLARE_ENTRY_POINT(name, result, params) MRV_EXPORT result mrv_##name params;
MRV_SDK_ENTRY_POINTS(MRV_DECLARE_ENTRY_POINT)
#undef MRV_DECLARE_ENTRY_POINT
