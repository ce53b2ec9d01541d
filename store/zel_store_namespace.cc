// Namespace operations of ZelStore: server-side copy and rename, deletion,
// truncation to zero and the POSIX operations an object store cannot keep.

#include <cerrno>

#include "src/common/zelfs_log.h"
#include "store/zel_store.h"
#include "store/zel_store_call.h"

namespace ZelFileSystem {

using zel_store::call_result;

int ZelStore::copy_object(std::string_view src, std::string_view dst, bool overwrite, bool set_mime) {
    return call_result(ZEL_STORE_CALL("zel_copy_object",
                                      client_->copy_object(object_key(src), object_key(dst), overwrite, set_mime)));
}

// The copy overwrites the destination, so whether it exists does not matter.
int ZelStore::rename_object(std::string_view src, std::string_view dst, bool set_mime, bool) {
    return call_result(
        ZEL_STORE_CALL("zel_rename_object", client_->rename_object(object_key(src), object_key(dst), set_mime)));
}

int ZelStore::delete_object(std::string_view path) {
    return call_result(ZEL_STORE_CALL("zel_delete_object", client_->delete_object(object_key(path))));
}

// The client sends the names, under the directory's key, in batches.
int ZelStore::delete_objects_under_dir(std::string_view path, const std::vector<std::string_view>& names) {
    return call_result(ZEL_STORE_CALL("zel_delete_objects", client_->delete_objects(names, dir_key(path))));
}

int ZelStore::delete_bucket() {
    return call_result(ZEL_STORE_CALL("zel_delete_bucket", client_->delete_bucket()));
}

int ZelStore::truncate_object(std::string_view path, size_t size) {
    if (size != 0) {
        ZLOG_WARN("ZEL only supports truncate to 0, path: `, to_size: `", path, size);
        return -EOPNOTSUPP;
    }
    iovec none{nullptr, 0};
    uint64_t crc64 = 0;  // the checksum of no data
    const ssize_t r = put_object(path, &none, 1, &crc64, 0755);
    if (r >= 0) return 0;
    ZLOG_ERROR("Failed to truncate ZEL object to 0, path: `, ret: `", path, r);
    return int(r);
}

// The file system renames a directory object by object instead.
int ZelStore::rename_dir(std::string_view, std::string_view, bool) {
    ZLOG_ERROR("rename_dir is not supported in ZEL mode");
    return -EOPNOTSUPP;
}

int ZelStore::set_permission(std::string_view path, unsigned) {
    ZLOG_WARN("ZEL does not support chmod. path: `", path);
    return -EOPNOTSUPP;
}

int ZelStore::set_owner(std::string_view path, unsigned, unsigned, int) {
    ZLOG_WARN("ZEL does not support chown. path: `", path);
    return -EOPNOTSUPP;
}

int ZelStore::open_object(std::string_view, int, unsigned, RawObjHandle**) {
    return -EOPNOTSUPP;
}

int ZelStore::set_lock(std::string_view, off_t, off_t, short, long, uint64_t) {
    return -EOPNOTSUPP;
}

int ZelStore::get_lock(std::string_view, off_t&, off_t&, short&, long&, uint64_t) {
    return -EOPNOTSUPP;
}

int ZelStore::set_xattr(std::string_view, const char*, const char*, size_t, int) {
    return -EOPNOTSUPP;
}

int ZelStore::get_xattr(std::string_view, const char*, char*, size_t) {
    return -EOPNOTSUPP;
}

int ZelStore::list_xattr(std::string_view, char*, size_t) {
    return -EOPNOTSUPP;
}

int ZelStore::remove_xattr(std::string_view, const char*) {
    return -EOPNOTSUPP;
}

}  // namespace ZelFileSystem
