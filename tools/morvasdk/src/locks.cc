// Byte-range locks, kept per file in the stand-in's metadata. Types are the
// fcntl ones (F_RDLCK, F_WRLCK, F_UNLCK); a length of 0 reaches the end.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "sdk.h"

using namespace morvasdk;

namespace {

int64_t end_of(const mrv_lock_info& l) {
    return l.length == 0 || l.offset > INT64_MAX - l.length ? INT64_MAX : l.offset + l.length;
}

bool overlaps(const mrv_lock_info& a, const mrv_lock_info& b) {
    return a.offset < end_of(b) && b.offset < end_of(a);
}

// A lock of another owner that keeps `want` from being taken.
const mrv_lock_info* conflict(const Meta& m, const mrv_lock_info& want) {
    for (const mrv_lock_info& held : m.locks) {
        if (held.owner != want.owner && overlaps(held, want) && (held.type == F_WRLCK || want.type == F_WRLCK)) {
            return &held;
        }
    }
    return nullptr;
}

// The metadata of an existing file, under the metadata lock.
bool lock_target(Call& call, mrv_ctx* ctx, const char* path, mrv_lock_info* info, std::string* local) {
    if (!call.begin(local)) return false;
    if (info == nullptr || info->offset < 0 || info->length < 0) return ctx->fail(MRV_INVALID, "invalid lock");
    struct stat st;
    if (::lstat(local->c_str(), &st) != 0) return ctx->fail_errno(errno, std::string("lock ") + path);
    return true;
}

}  // namespace

MRV_EXPORT mrv_lock_info* mrv_createLockInfo() {
    return counted<K_LOCK>(new mrv_lock_info);
}

MRV_EXPORT void mrv_freeLockInfo(mrv_lock_info* l) {
    release<K_LOCK>(l);
}

MRV_EXPORT void mrv_setLockInfoOffset(mrv_lock_info* l, int64_t v) {
    if (l) l->offset = v;
}
MRV_EXPORT int64_t mrv_getLockInfoOffset(mrv_lock_info* l) {
    return l ? l->offset : 0;
}
MRV_EXPORT void mrv_setLockInfoLength(mrv_lock_info* l, int64_t v) {
    if (l) l->length = v;
}
MRV_EXPORT int64_t mrv_getLockInfoLength(mrv_lock_info* l) {
    return l ? l->length : 0;
}
MRV_EXPORT void mrv_setLockInfoType(mrv_lock_info* l, int32_t v) {
    if (l) l->type = v;
}
MRV_EXPORT int32_t mrv_getLockInfoType(mrv_lock_info* l) {
    return l ? l->type : 0;
}
MRV_EXPORT void mrv_setLockInfoPid(mrv_lock_info* l, int64_t v) {
    if (l) l->pid = v;
}
MRV_EXPORT int64_t mrv_getLockInfoPid(mrv_lock_info* l) {
    return l ? l->pid : 0;
}
MRV_EXPORT void mrv_setLockInfoOwner(mrv_lock_info* l, uint64_t v) {
    if (l) l->owner = v;
}
MRV_EXPORT uint64_t mrv_getLockInfoOwner(mrv_lock_info* l) {
    return l ? l->owner : 0;
}

// Takes or releases a lock for its owner; a conflicting lock of another
// owner fails the call with MRV_LOCK_CONFLICT.
MRV_EXPORT void mrv_setLock(mrv_ctx* ctx, const char* path, mrv_lock_info* info, void*) {
    Call call("mrv_setLock", ctx, path);
    std::string local;
    if (!lock_target(call, ctx, path, info, &local)) return;
    if (info->type != F_RDLCK && info->type != F_WRLCK && info->type != F_UNLCK) {
        ctx->fail(MRV_INVALID, "invalid lock type");
        return;
    }
    std::lock_guard<std::mutex> lock(meta_mutex());
    Meta& m = meta_of(local);
    if (info->type != F_UNLCK && conflict(m, *info)) {
        ctx->fail(MRV_LOCK_CONFLICT, std::string("lock conflict on ") + path);
        return;
    }
    // The owner's locks in the range are replaced (or just dropped on unlock).
    std::erase_if(m.locks, [&](const mrv_lock_info& held) { return held.owner == info->owner && overlaps(held, *info); });
    if (info->type != F_UNLCK) m.locks.push_back(*info);
}

// The first lock of another owner that conflicts with the request, or a
// record of type F_UNLCK when there is none.
MRV_EXPORT mrv_lock_info* mrv_getLock(mrv_ctx* ctx, const char* path, mrv_lock_info* info, void*) {
    Call call("mrv_getLock", ctx, path);
    std::string local;
    if (!lock_target(call, ctx, path, info, &local)) return nullptr;
    std::lock_guard<std::mutex> lock(meta_mutex());
    auto* answer = counted<K_LOCK>(new mrv_lock_info(*info));
    if (const mrv_lock_info* held = conflict(meta_of(local), *info)) {
        *answer = *held;
    } else {
        answer->type = F_UNLCK;
    }
    return answer;
}
