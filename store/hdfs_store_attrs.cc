// Empty files and directories, and the attributes of a path on the HDFS
// store: size, permission bits, owner, times and whole-file locks.

#include <cerrno>
#include <cstdio>

#include "store/user_group_mapping.h"
#include "store/hdfs_store_call.h"

namespace ZelFileSystem {

namespace {

// Owns an SDK lock record for the length of one call.
struct LockInfo {
    mrv_lock_info* handle;
    explicit LockInfo(mrv_lock_info* h) : handle(h) {}
    LockInfo(const LockInfo&) = delete;
    LockInfo& operator=(const LockInfo&) = delete;
    ~LockInfo() {
        if (handle) MorvaSDK::freeLockInfo(handle);
    }
};

mrv_lock_info* new_lock_info(off_t start, off_t length, short type, long pid, uint64_t owner) {
    mrv_lock_info* info = MorvaSDK::createLockInfo();
    MorvaSDK::setLockInfoOffset(info, start);
    MorvaSDK::setLockInfoLength(info, length);
    MorvaSDK::setLockInfoType(info, int32_t(type));
    MorvaSDK::setLockInfoPid(info, pid);
    MorvaSDK::setLockInfoOwner(info, owner);
    return info;
}

std::string octal(unsigned mode) {
    char text[16];
    snprintf(text, sizeof(text), "%o", mode);
    return text;
}

}  // namespace

// Only empty files and directories: file bytes go through streams.
ssize_t ZelHdfsStore::put_object(std::string_view path, const iovec* iov, int iovcnt, uint64_t*, unsigned mode) {
    if (path.ends_with('/')) return do_mkdir(path.substr(0, path.size() - 1), mode);
    for (int i = 0; iov && i < iovcnt; ++i) {
        if (iov[i].iov_base && iov[i].iov_len) {
            ZLOG_ERROR("put_object with data is not supported in HDFS mode");
            return -EOPNOTSUPP;
        }
    }
    return do_create_file(path, mode);
}

int ZelHdfsStore::truncate_object(std::string_view path, size_t size) {
    if (!check_initialised()) return -EIO;
    const std::string full = full_path(path);
    std::string message;
    const int code = sdk_call("truncate", path, [&](mrv_ctx* ctx) {
        MorvaSDK::truncate(ctx, full.c_str(), int64_t(size), nullptr);
    }, &message);
    if (code == 0) return 0;
    ZLOG_ERROR("mrv_truncate failed, path: `, to_size: `, ec: `, msg: `", path, size, code, message);
    return mrv_error_code_to_posix(code);
}

int ZelHdfsStore::set_permission(std::string_view path, unsigned mode) {
    if (!check_initialised()) return -EIO;
    const std::string full = full_path(path);
    const unsigned bits = mode & 01777;  // no set-id or type bits reach the service
    std::string message;
    const int code = sdk_call("setPermission", path, [&](mrv_ctx* ctx) {
        MorvaSDK::setPermission(ctx, full.c_str(), int32_t(int16_t(bits)), nullptr);
    }, &message);
    if (code == 0) return 0;
    ZLOG_ERROR("mrv_setPermission failed, path: `, mode: 0o`, ec: `, msg: `", path, octal(bits), code, message);
    return mrv_error_code_to_posix(code);
}

int ZelHdfsStore::set_owner(std::string_view path, unsigned uid, unsigned gid, int which) {
    if (!check_initialised()) return -EIO;
    constexpr unsigned kUnchanged = unsigned(-1);
    const bool set_user = (which & 1) && uid != kUnchanged;
    const bool set_group = (which & 2) && gid != kUnchanged;
    if (!set_user && !set_group) return -EINVAL;
    // An id without a local name has no name the store could record: the
    // change fails whole rather than send a made-up name or half of it.
    const std::string user = set_user ? uid_to_username(uid) : std::string();
    const std::string group = set_group ? gid_to_groupname(gid) : std::string();
    if ((set_user && user.empty()) || (set_group && group.empty())) return -EINVAL;
    const std::string full = full_path(path);
    std::string message;
    const int code = sdk_call("setOwner", path, [&](mrv_ctx* ctx) {
        MorvaSDK::setOwner(ctx, full.c_str(), user.empty() ? nullptr : user.c_str(),
                           group.empty() ? nullptr : group.c_str(), nullptr);
    }, &message);
    if (code == 0) return 0;
    ZLOG_ERROR("mrv_setOwner failed, path: `, uid: `, gid: `, ec: `, msg: `", path, uid, gid, code, message);
    return mrv_error_code_to_posix(code);
}

int ZelHdfsStore::set_times(std::string_view path, int64_t mtime_ms, int64_t atime_ms) {
    if (!check_initialised()) return -EIO;
    const std::string full = full_path(path);
    std::string message;
    const int code = sdk_call("setTimes", path, [&](mrv_ctx* ctx) {
        MorvaSDK::setTimes(ctx, full.c_str(), mtime_ms, atime_ms, nullptr);
    }, &message);
    if (code == 0) return 0;
    ZLOG_ERROR("Failed to set times: `, ec: `, msg: `", path, code, message);
    return mrv_error_code_to_posix(code);
}

// One request, never waiting: a lock held elsewhere answers -EAGAIN, so that
// a non-blocking flock reports it as such; any other refusal is -EIO.
int ZelHdfsStore::set_lock(std::string_view path, off_t start, off_t length, short type, long pid,
                           uint64_t owner) {
    if (!check_initialised()) return -EIO;
    const std::string full = full_path(path);
    std::string message;
    const int code = sdk_call("setLock", path, [&](mrv_ctx* ctx) {
        LockInfo info(new_lock_info(start, length, type, pid, owner));
        MorvaSDK::setLock(ctx, full.c_str(), info.handle, nullptr);
    }, &message);
    if (code == 0) return 0;
    ZLOG_ERROR("mrv_setLock failed, path: `, offset: `, len: `, type: `, ec: `, msg: `", path, start, length, type,
               code, message);
    return mrv_error_code_to_posix(code) == -EAGAIN ? -EAGAIN : -EIO;
}

// Without a record in the answer the arguments keep the values passed.
int ZelHdfsStore::get_lock(std::string_view path, off_t& start, off_t& length, short& type, long& pid,
                           uint64_t owner) {
    if (!check_initialised()) return -EIO;
    const std::string full = full_path(path);
    mrv_lock_info* answer = nullptr;
    std::string message;
    const int code = sdk_call("getLock", path, [&](mrv_ctx* ctx) {
        LockInfo request(new_lock_info(start, length, type, pid, owner));
        answer = MorvaSDK::getLock(ctx, full.c_str(), request.handle, nullptr);
    }, &message);
    LockInfo held(answer);
    if (code != 0) {
        ZLOG_ERROR("mrv_getLock failed, path: `, ec: `, msg: `", path, code, message);
        return -EIO;
    }
    if (answer) {
        start = MorvaSDK::getLockInfoOffset(answer);
        length = MorvaSDK::getLockInfoLength(answer);
        type = short(MorvaSDK::getLockInfoType(answer));
        pid = MorvaSDK::getLockInfoPid(answer);
    }
    return 0;
}

}  // namespace ZelFileSystem
