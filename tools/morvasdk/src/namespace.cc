// Directories, renames, removal, sizes, attributes and symbolic links.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "sdk.h"

using namespace morvasdk;

namespace {

// mkdir -p: creates every missing directory of local below the store's root.
bool make_dirs(mrv_ctx* ctx, const std::string& local, mode_t mode, const char* path) {
    const size_t root = ctx->store->dir.size();
    // Searching from root + 1 skips the slash right after the backing directory. For dir + "/a/b"
    // the passes make dir + "/a", then the full path; for the root itself the search finds nothing
    // and the only pass tries dir.
    for (size_t pos = local.find('/', root + 1);; pos = local.find('/', pos + 1)) {
        const std::string part = local.substr(0, pos);
        // Only the last directory gets the requested mode; parents get 0755. EEXIST is accepted,
        // so repeating the call succeeds and leaves the mode of an existing directory alone.
        if (::mkdir(part.c_str(), pos == std::string::npos ? mode : 0755) != 0 && errno != EEXIST) {
            return ctx->fail_errno(errno, std::string("mkdir ") + path);
        }
        // Tested after the mkdir, because the pass with npos is the one that handles the full
        // path.
        if (pos == std::string::npos) break;
    }
    struct stat st;
    // EEXIST is also what mkdir reports for a plain file, so the last element is checked here. A
    // file in the middle has already failed the next mkdir with ENOTDIR.
    if (::stat(local.c_str(), &st) != 0) return ctx->fail_errno(errno, std::string("mkdir ") + path);
    return S_ISDIR(st.st_mode) || ctx->fail(MRV_EXISTS, std::string("mkdir ") + path + ": a file is in the way");
}

}  // namespace

MRV_EXPORT void mrv_mkdir(mrv_ctx* ctx, const char* path, int32_t, uint32_t mode, void*) {
    Call call("mrv_mkdir", ctx, path);
    std::string local;
    if (call.begin(&local)) make_dirs(ctx, local, mode & 07777, path);
}

MRV_EXPORT void mrv_rename(mrv_ctx* ctx, const char* src, const char* dst, mrv_options*) {
    Call call("mrv_rename", ctx, src);
    std::string from, to;
    // begin covers the faults, the initialised test and src; dst needs its own resolve. A bad src
    // is reported first.
    if (!call.begin(&from) || !resolve(ctx, dst, &to)) return;
    // The destination must not exist: the caller removes it first.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        // An existing destination arrives as EEXIST and is reported as MRV_EXISTS.
        ctx->fail_errno(errno, std::string("rename ") + src + " to " + dst);
        return;
    }
    // Metadata moves only once the rename has succeeded. The guard is declared after call and so
    // is released before it; the destructor of call takes the same mutex in leave and would
    // otherwise deadlock.
    std::lock_guard<std::mutex> lock(meta_mutex());
    move_meta(from, to);
}

MRV_EXPORT void mrv_remove(mrv_ctx* ctx, const char* path, int32_t, mrv_options*) {
    Call call("mrv_remove", ctx, path);
    std::string local;
    if (!call.begin(&local)) return;
    // resolve strips trailing slashes, so the root is caught with or without one.
    if (local == ctx->store->dir) {
        ctx->fail(MRV_INVALID, "the root cannot be removed");
        return;
    }
    struct stat st;
    // lstat makes a link count as itself, so the link is unlinked and not its target. rmdir
    // refuses a directory with entries, which becomes MRV_NOT_EMPTY.
    if (::lstat(local.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) ? ::rmdir(local.c_str()) : ::unlink(local.c_str())) != 0) {
        ctx->fail_errno(errno, std::string("remove ") + path);
        return;
    }
    std::lock_guard<std::mutex> lock(meta_mutex());
    // Without this, a new file at the same path would inherit the old owner, attributes and locks.
    forget_meta(local);
}

MRV_EXPORT void mrv_truncate(mrv_ctx* ctx, const char* path, int64_t length, void*) {
    Call call("mrv_truncate", ctx, path);
    std::string local;
    // resolve_followed begins the call itself. A separate begin would use up a second count of an
    // armed fault.
    if (!resolve_followed(call, ctx, path, &local)) return;
    // The sign is tested first, since fits only checks the upper bound. When fits fails it has set
    // the code itself, so nothing is added.
    if (length < 0) {
        ctx->fail(MRV_INVALID, "negative length");
    } else if (ctx->fits(length, std::string("truncate ") + path) && ::truncate(local.c_str(), length) != 0) {
        ctx->fail_errno(errno, std::string("truncate ") + path);
    }
}

// Extends the file with zeros to cover offset + length; never shrinks it.
MRV_EXPORT void mrv_fallocate(mrv_ctx* ctx, const char* path, int64_t offset, int64_t length, int32_t, void*) {
    Call call("mrv_fallocate", ctx, path);
    std::string local;
    if (!resolve_followed(call, ctx, path, &local)) return;
    // Written as a subtraction so that the test itself cannot overflow; length is known not to be
    // negative by then.
    if (offset < 0 || length < 0 || offset > INT64_MAX - length) {
        ctx->fail(MRV_INVALID, "invalid range");
        return;
    }
    const std::string what = std::string("fallocate ") + path;
    struct stat st;
    if (!ctx->fits(offset + length, what)) return;
    // With a size of 100, offset 50 and length 20 end at 70 and change nothing, while offset 90
    // and length 30 grow the file to 120. A length of 0 still extends the file up to offset.
    if (::stat(local.c_str(), &st) != 0 ||
        (st.st_size < offset + length && ::truncate(local.c_str(), offset + length) != 0)) {
        ctx->fail_errno(errno, what);
    }
}

MRV_EXPORT void mrv_setPermission(mrv_ctx* ctx, const char* path, int32_t perm, void*) {
    Call call("mrv_setPermission", ctx, path);
    std::string local;
    // Unlike the owner, the mode is kept on the backing file itself.
    if (resolve_followed(call, ctx, path, &local) && ::chmod(local.c_str(), mode_t(perm) & 07777) != 0) {
        ctx->fail_errno(errno, std::string("chmod ") + path);
    }
}

// Names only: a null name leaves that part as it is.
MRV_EXPORT void mrv_setOwner(mrv_ctx* ctx, const char* path, const char* user, const char* group, void*) {
    Call call("mrv_setOwner", ctx, path);
    std::string local;
    struct stat st;
    if (!resolve_followed(call, ctx, path, &local)) return;
    // The existence test has to come before meta_of, which would create an entry for a missing
    // file.
    if (::lstat(local.c_str(), &st) != 0) {
        ctx->fail_errno(errno, std::string("chown ") + path);
        return;
    }
    std::lock_guard<std::mutex> lock(meta_mutex());
    Meta& m = meta_of(local);
    // An empty name counts as unset: fill_status then reports the store's user again.
    if (user) m.user = user;
    if (group) m.group = group;
}

// Milliseconds since the epoch; -1 leaves a time as it is.
MRV_EXPORT void mrv_setTimes(mrv_ctx* ctx, const char* path, int64_t mtime_ms, int64_t atime_ms, void*) {
    Call call("mrv_setTimes", ctx, path);
    std::string local;
    if (!resolve_followed(call, ctx, path, &local)) return;
    auto to_timespec = [](int64_t ms) {
        // 1500 becomes 1 s and 500000000 ns. UTIME_OMIT tells utimensat to leave that time alone.
        return ms == -1 ? timespec{0, UTIME_OMIT} : timespec{time_t(ms / 1000), long(ms % 1000) * 1000000};
    };
    // utimensat expects the access time first, the reverse of this function's parameters.
    const timespec times[2] = {to_timespec(atime_ms), to_timespec(mtime_ms)};
    if (::utimensat(AT_FDCWD, local.c_str(), times, 0) != 0) ctx->fail_errno(errno, std::string("utimes ") + path);
}

// The target is kept as given, a URI that must begin with the store's root;
// only reading through the link resolves it.
MRV_EXPORT void mrv_createSymlink(mrv_ctx* ctx, const char* target, const char* link, int32_t, void*) {
    Call call("mrv_createSymlink", ctx, link);
    std::string local;
    if (!call.begin(&local)) return;
    const std::string& root = ctx->store->root_uri;
    // Null is tested first, as a string_view cannot be built from it. A target shorter than the
    // root is simply cut short by substr and compares unequal.
    if (target == nullptr || std::string_view(target).substr(0, root.size()) != root) {
        ctx->fail(MRV_INVALID, std::string("link target outside the store: ") + (target ? target : "(null)"));
        return;
    }
    if (::symlink(target, local.c_str()) != 0) ctx->fail_errno(errno, std::string("symlink ") + link);
}

MRV_EXPORT char* mrv_getLinkTarget(mrv_ctx* ctx, const char* path, void*) {
    Call call("mrv_getLinkTarget", ctx, path);
    std::string local;
    if (!call.begin(&local)) return nullptr;
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the length n is what bounds the text below. A path
    // that is not a link fails with EINVAL, reported as MRV_INVALID.
    ssize_t n = ::readlink(local.c_str(), target, sizeof(target) - 1);
    if (n < 0) {
        ctx->fail_errno(errno, std::string("readlink ") + path);
        return nullptr;
    }
    // The caller owns the copy and releases it with free().
    return heap_string(std::string(target, size_t(n)));
}
