// Extended attributes, namespace 0 only, kept in the stand-in's metadata.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "sdk.h"

using namespace morvasdk;

namespace {

// Reads and changes the extended attributes of existing entries, which live in a metadata record
// found by local path and not in the file system. A call first follows links to the target and
// checks that it exists, then validates the attribute if one was given, and takes the metadata
// mutex last. The mutex is held until the record has been read or changed, so checking for a name
// and setting it are one step. Lists are copies and do not follow later changes.
constexpr size_t MAX_NAME = 254;
constexpr size_t MAX_VALUE = 64 * 1024;
// setXAttr flags.
constexpr int32_t XATTR_CREATE_ONLY = 1;
// Any other flag value, 0 included, creates or replaces as needed.
constexpr int32_t XATTR_REPLACE_ONLY = 2;

// The local path of the existing entry whose attributes the call names
// (what a link points to).
bool xattr_target(Call& call, mrv_ctx* ctx, const char* path, std::string* local) {
    if (!resolve_followed(call, ctx, path, local)) return false;
    struct stat st;
    // Following links succeeds for a missing path too, so existence has to be checked separately.
    // Without this, attributes could be recorded for a file that is not there.
    return ::lstat(local->c_str(), &st) == 0 || ctx->fail_errno(errno, std::string("xattr ") + path);
}

// The null check comes first because the others read the object. Sizes are in bytes and the limits
// are inclusive: a name of 254 bytes passes, one of 255 fails.
bool valid_attribute(mrv_ctx* ctx, const mrv_xattr* x) {
    if (x == nullptr || x->name.empty()) return ctx->fail(MRV_INVALID, "no attribute name");
    if (x->ns != 0) return ctx->fail(MRV_NOT_SUPPORTED, "namespace " + std::to_string(x->ns) + " is not supported");
    if (x->name.size() > MAX_NAME) return ctx->fail(MRV_INVALID, "attribute name too long");
    return x->value.size() <= MAX_VALUE || ctx->fail(MRV_INVALID, "attribute value too long");
}

}  // namespace

MRV_EXPORT mrv_xattr* mrv_createXAttr() {
    return counted<K_XATTR>(new mrv_xattr);
}

MRV_EXPORT void mrv_freeXAttr(mrv_xattr* x) {
    release<K_XATTR>(x);
}

MRV_EXPORT void mrv_setXAttrNamespace(mrv_xattr* x, int32_t ns) {
    if (x) x->ns = ns;
}
MRV_EXPORT int32_t mrv_getXAttrNamespace(mrv_xattr* x) {
    return x ? x->ns : 0;
}
MRV_EXPORT void mrv_setXAttrName(mrv_xattr* x, const char* name) {
    if (x) x->name = name ? name : "";
}
MRV_EXPORT char* mrv_getXAttrName(mrv_xattr* x) {
    return x ? heap_string(x->name) : nullptr;
}
// The value is read as a C string, so it ends at the first zero byte.
MRV_EXPORT void mrv_setXAttrValue(mrv_xattr* x, const char* value) {
    if (x) x->value = value ? value : "";
}
MRV_EXPORT char* mrv_getXAttrValue(mrv_xattr* x) {
    return x ? heap_string(x->value) : nullptr;
}

MRV_EXPORT mrv_xattr_list* mrv_getXAttrs(mrv_ctx* ctx, const char* path, void*) {
    Call call("mrv_getXAttrs", ctx, path);
    std::string local;
    if (!xattr_target(call, ctx, path, &local)) return nullptr;
    // An armed "namespace" fault moves the answered attributes to another namespace.
    std::string ns;
    const int32_t answered_ns =
        take_fault("namespace", "mrv_getXAttrs", ctx, path, &ns) ? int32_t(strtol(ns.c_str(), nullptr, 10)) : 0;
    std::lock_guard<std::mutex> lock(meta_mutex());
    auto* list = counted<K_XATTR_LIST>(new mrv_xattr_list);
    // The values are copied while the mutex is held, so the caller can walk the list later without
    // it.
    for (const auto& [name, value] : meta_of(local).xattrs) list->items.push_back({answered_ns, name, value});
    return list;
}

MRV_EXPORT void mrv_freeXAttrList(mrv_xattr_list* list) {
    release<K_XATTR_LIST>(list);
}

MRV_EXPORT int64_t mrv_getXAttrListSize(mrv_xattr_list* list) {
    return list ? int64_t(list->items.size()) : 0;
}

MRV_EXPORT mrv_xattr* mrv_getXAttrsListIterator(mrv_xattr_list* list, int64_t index) {
    return item_at(list ? &list->items : nullptr, index);
}

MRV_EXPORT void mrv_setXAttr(mrv_ctx* ctx, const char* path, mrv_xattr* x, int32_t flag, void*) {
    Call call("mrv_setXAttr", ctx, path);
    std::string local;
    // The path is checked before the attribute, so with both wrong the caller learns about the
    // path.
    if (!xattr_target(call, ctx, path, &local) || !valid_attribute(ctx, x)) return;
    std::lock_guard<std::mutex> lock(meta_mutex());
    auto& attrs = meta_of(local).xattrs;
    // Looked up with count, because indexing the map would create the name and spoil the check.
    const bool exists = attrs.count(x->name) != 0;
    if (flag == XATTR_CREATE_ONLY && exists) {
        ctx->fail(MRV_EXISTS, "attribute " + x->name + " exists");
    } else if (flag == XATTR_REPLACE_ONLY && !exists) {
        ctx->fail(MRV_NO_XATTR, "no attribute " + x->name);
    } else {
        attrs[x->name] = x->value;
    }
}

MRV_EXPORT void mrv_removeXAttr(mrv_ctx* ctx, const char* path, mrv_xattr* x, void*) {
    Call call("mrv_removeXAttr", ctx, path);
    std::string local;
    if (!xattr_target(call, ctx, path, &local) || !valid_attribute(ctx, x)) return;
    std::lock_guard<std::mutex> lock(meta_mutex());
    // Only the name selects what is removed; the value is checked for length but not compared.
    // erase gives 0 when the name was absent, and that is reported as a failure.
    if (meta_of(local).xattrs.erase(x->name) == 0) ctx->fail(MRV_NO_XATTR, "no attribute " + x->name);
}
