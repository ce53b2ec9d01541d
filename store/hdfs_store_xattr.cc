// Extended attributes on the HDFS store. The SDK reads only the whole list
// of a path, so every operation fetches it first; attributes are written in
// namespace 0 under the caller's whole name.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/hdfs_store_call.h"

namespace ZelFileSystem {

namespace {

// Checked by set_xattr before it contacts the store: a name of 254 bytes passes, one of 255 gives
// -ERANGE.
constexpr size_t kMaxXattrName = 254;
// Bounds both directions: set_xattr answers a larger value with -ERANGE, get_xattr answers a
// larger stored one with -E2BIG.
constexpr size_t kMaxXattrValue = 65535;
// Passed to setXAttr when the caller's flags are 0, so the attribute is written whether or not it
// exists. Flags 1 and 2 are passed through unchanged.
constexpr int32_t kXattrEither = 3;

// A heap text from the SDK, released with free().
struct SdkText {
    char* text;
    explicit SdkText(char* t) : text(t) {}
    // Copying is barred because two owners of one pointer would free it twice.
    SdkText(const SdkText&) = delete;
    SdkText& operator=(const SdkText&) = delete;
    // A null text needs no test here, as free() ignores null.
    ~SdkText() { free(text); }
};

// Owns an attribute list or record for the length of one operation.
struct XattrList {
    // Stays null until get_all_xattrs succeeds, and the destructor skips a null handle, so an
    // early return after a failed fetch frees nothing.
    mrv_xattr_list* handle = nullptr;
    XattrList() = default;
    XattrList(const XattrList&) = delete;
    XattrList& operator=(const XattrList&) = delete;
    ~XattrList() {
        if (handle) MorvaSDK::freeXAttrList(handle);
    }
    // Hands the handle to the SDK untested, so call this and at() only after get_all_xattrs has
    // returned 0.
    int64_t size() const { return MorvaSDK::getXAttrListSize(handle); }
    // Can give null, which both loops over a list skip. Callers do not free an element by itself,
    // and get_xattr keeps its list alive while it reads one.
    mrv_xattr* at(int64_t i) const { return MorvaSDK::getXAttrsListIterator(handle, i); }
};

// The attribute argument of setXAttr and removeXAttr, built before the call and freed when the
// operation returns, on success and failure alike.
struct XattrRecord {
    mrv_xattr* handle = MorvaSDK::createXAttr();
    XattrRecord(const char* name, const char* value) {
        MorvaSDK::setXAttrNamespace(handle, 0);
        MorvaSDK::setXAttrName(handle, name);
        // A null value leaves the value unset, as remove_xattr wants; set_xattr passes "" for an
        // empty value, which is set.
        if (value) MorvaSDK::setXAttrValue(handle, value);
    }
    XattrRecord(const XattrRecord&) = delete;
    XattrRecord& operator=(const XattrRecord&) = delete;
    ~XattrRecord() { MorvaSDK::freeXAttr(handle); }
};

// The whole attribute list of a full SDK path into `list`. A failure, or a
// code that maps to success without a list, leaves no list.
int get_all_xattrs(mrv_store* store, const std::string& full, XattrList& list) {
    mrv_xattr_list* got = nullptr;
    const int code = run_sdk_call(store, nullptr, "getXAttrs", full, [&](mrv_ctx* ctx) {
        got = MorvaSDK::getXAttrs(ctx, full.c_str(), nullptr);
    }, nullptr);
    if (code != 0 || !got) {
        // A list that arrives together with an error code is still freed here, since `list` never
        // takes it over.
        if (got) MorvaSDK::freeXAttrList(got);
        return code == 0 ? -EIO : mrv_result_of(code);
    }
    // Ownership passes to `list`, which must be empty: an older handle would be overwritten
    // without being freed.
    list.handle = got;
    return 0;
}

// The namespace-0 element named `name` exactly, or null.
mrv_xattr* find_xattr(const XattrList& list, std::string_view name) {
    for (int64_t i = 0; i < list.size(); ++i) {
        mrv_xattr* element = list.at(i);
        if (!element || MorvaSDK::getXAttrNamespace(element) != 0) continue;
        // The SDK gives each name as a separate heap text, so the guard frees it at the end of
        // every pass, also when the match returns early.
        SdkText element_name(MorvaSDK::getXAttrName(element));
        if (element_name.text && name == element_name.text) return element;
    }
    return nullptr;
}

bool xattr_exists(const XattrList& list, std::string_view name) { return find_xattr(list, name) != nullptr; }

}  // namespace

int ZelHdfsStore::set_xattr(std::string_view path, const char* name, const char* value, size_t size, int flags) {
    if (!check_initialised()) return -EIO;
    // The cast turns a negative number into a large one, so this single test leaves exactly 0, 1
    // and 2.
    if (unsigned(flags) > 2) return -EINVAL;
    if (strlen(name) > kMaxXattrName || size > kMaxXattrValue) return -ERANGE;
    // The SDK keeps values as C texts: a NUL inside would cut the value short.
    if (size && memchr(value, '\0', size)) return -EINVAL;
    const std::string full = full_path(path);
    bool exists;
    {
        // The block limits the list's life: it is freed before the write starts, and only `exists`
        // is carried out of it.
        XattrList list;
        if (const int r = get_all_xattrs(sdk_store_, full, list); r < 0) {
            ZLOG_ERROR("set_xattr: getXAttrs failed, path: `, ret: `", path, r);
            return r;
        }
        exists = xattr_exists(list, name);
    }
    // Flag 1 asks for a new attribute and flag 2 for an existing one. Testing them against the
    // fetched list gives the exact error without a write call.
    if (flags == 1 && exists) return -EEXIST;
    if (flags == 2 && !exists) return -ENODATA;
    // `value` carries a length and need not end in NUL, but the SDK takes a C text, hence the
    // copy. With size 0 `value` is not read and may be null.
    const std::string text(size ? value : "", size);
    XattrRecord record(name, text.c_str());
    std::string message;
    const int code = sdk_call("setXAttr", path, [&](mrv_ctx* ctx) {
        MorvaSDK::setXAttr(ctx, full.c_str(), record.handle, flags == 0 ? kXattrEither : flags, nullptr);
    }, &message);
    if (code == 0) return 0;
    ZLOG_ERROR("set_xattr: setXAttr failed, path: `, name: `, ec: `, msg: `", path, name, code, message);
    return mrv_error_code_to_posix(code);
}

int ZelHdfsStore::get_xattr(std::string_view path, const char* name, char* buf, size_t size) {
    if (!check_initialised()) return -EIO;
    XattrList list;
    if (const int r = get_all_xattrs(sdk_store_, full_path(path), list); r < 0) {
        ZLOG_ERROR("get_xattr: getXAttrs failed, path: `, ret: `", path, r);
        return r;
    }
    mrv_xattr* element = find_xattr(list, name);
    if (!element) return -ENODATA;
    SdkText value(MorvaSDK::getXAttrValue(element));
    // An attribute without a value text counts as empty and returns 0, unlike a missing attribute,
    // which gives -ENODATA.
    const size_t length = value.text ? strlen(value.text) : 0;
    if (length > kMaxXattrValue) return -E2BIG;
    // Size 0 asks for the length alone and leaves `buf` untouched. For the value "abc", size 0
    // returns 3, size 2 gives -ERANGE, and size 3 copies three bytes with no NUL after them.
    if (size == 0) return int(length);
    if (length > size) return -ERANGE;
    if (length) memcpy(buf, value.text, length);
    return int(length);
}

// Names of every namespace, as the SDK lists them.
int ZelHdfsStore::list_xattr(std::string_view path, char* buf, size_t size) {
    if (!check_initialised()) return -EIO;
    XattrList list;
    if (const int r = get_all_xattrs(sdk_store_, full_path(path), list); r < 0) {
        ZLOG_ERROR("list_xattr: getXAttrs failed, path: `, ret: `", path, r);
        return r;
    }
    size_t used = 0;
    for (int64_t i = 0; i < list.size(); ++i) {
        mrv_xattr* element = list.at(i);
        if (!element) continue;
        SdkText name(MorvaSDK::getXAttrName(element));
        if (!name.text) continue;
        // Each name is stored with its closing NUL: "a" and "bcd" take 2 + 4 = 6 bytes. With size
        // 0 the loop only adds these up; with size 4 it copies "a" and then returns -ERANGE, so
        // the buffer may be partly filled on that error.
        const size_t entry = strlen(name.text) + 1;
        if (size != 0) {
            if (used + entry > size) return -ERANGE;
            memcpy(buf + used, name.text, entry);
        }
        used += entry;
    }
    return int(used);
}

int ZelHdfsStore::remove_xattr(std::string_view path, const char* name) {
    if (!check_initialised()) return -EIO;
    const std::string full = full_path(path);
    {
        XattrList list;
        if (const int r = get_all_xattrs(sdk_store_, full, list); r < 0) {
            ZLOG_ERROR("remove_xattr: getXAttrs failed, path: `, ret: `", path, r);
            return r;
        }
        // Looked up beforehand so that a missing name gives -ENODATA without a remove call.
        if (!xattr_exists(list, name)) return -ENODATA;
    }
    XattrRecord record(name, nullptr);
    std::string message;
    const int code = sdk_call("removeXAttr", path, [&](mrv_ctx* ctx) {
        MorvaSDK::removeXAttr(ctx, full.c_str(), record.handle, nullptr);
    }, &message);
    if (code == 0) return 0;
    ZLOG_ERROR("remove_xattr: removeXAttr failed, path: `, name: `, ec: `, msg: `", path, name, code, message);
    return mrv_error_code_to_posix(code);
}

}  // namespace ZelFileSystem
