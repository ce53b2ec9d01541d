#pragma once
// The storage interface of the file system. Every remote operation of the
// file-system core, the readers and the writers goes through it. Paths begin
// with "/" and name entries relative to the mounted root. Results are 0 or a
// non-negative count, or a negative errno: -ENOSYS when an implementation
// does not provide an operation, -EOPNOTSUPP when it refuses it.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/obj_dirent.h"
#include "store/raw_obj_handle.h"
#include "store/zel_client.h"

// What check_permission is asked about.
enum PermOp : int {
    PERM_OP_TRUNCATE = 1,   // size change by path
    PERM_OP_FTRUNCATE = 2,  // size change through an open file
    PERM_OP_CHMOD = 3,
    PERM_OP_CHOWN = 4,
    PERM_OP_UTIMES = 5,
    PERM_OP_UNLINK = 13,
};

namespace ZelFileSystem {

// The options of one store, copied into it at construction and unchanged
// afterwards.
struct ObjStoreOptions : keltan::objstore_from_keltan::ClientOptions {
    // Key prefix inside the bucket that is the mounted root, without a
    // leading or trailing "/".
    std::string bucket_prefix;
    // Version 2 of the listing request, else version 1.
    bool use_list_obj_v2 = true;
    bool use_auth_cache = false;
    // Objects of the service's symlink type are symbolic links.
    bool enable_symlink = false;
    // The bucket check may create a missing bucket.
    bool auto_create_bucket = false;
    // Sent when a bucket is created.
    std::string agentic_bucket;
    // Comma-separated key=value options of the HDFS client.
    std::string hdfs_client_options;

    ObjStoreOptions() = default;
    ObjStoreOptions(const ObjStoreOptions&) = default;
    ObjStoreOptions& operator=(const ObjStoreOptions&) = default;
    virtual ~ObjStoreOptions() = default;

    // Adds "key=value" to hdfs_client_options; unless force is set, not when
    // the options already hold a setting for the key.
    void append_hdfs_client_option(const std::string& key, const std::string& value, bool force);
};

// Values of get_backend_type.
constexpr int OBJ_STORE_BACKEND = 0;
constexpr int HDFS_BACKEND = 1;

class IObjStore {
public:
    using CredentialParameters = keltan::objstore_from_keltan::CredentialParameters;
    using ObjectHeaderMeta = keltan::objstore_from_keltan::ObjectHeaderMeta;

    virtual ~IObjStore() = default;

    virtual int get_backend_type() const = 0;
    // Applies to every request started after the call returns.
    virtual void set_credentials(CredentialParameters&& credentials) = 0;
    // The store's own copy, unchanged for the store's life.
    virtual const ObjStoreOptions* get_options() const = 0;
    virtual int head_object(std::string_view path, ObjectHeaderMeta& meta) = 0;
    // Fills the buffers with the object's bytes from offset on; the count read.
    virtual ssize_t get_object_range(std::string_view path, const iovec* iov, int iovcnt,
                                     off_t offset, std::string* etag) = 0;
    virtual ssize_t get_object_range_to_fd(std::string_view path, int fd, off_t file_offset,
                                           off_t object_offset, size_t count);
    // A path ending in "/" makes a directory; mode applies where the backend keeps it.
    virtual ssize_t put_object(std::string_view path, const iovec* iov, int iovcnt,
                               uint64_t* crc64, unsigned mode) = 0;
    virtual ssize_t put_object_from_fd(std::string_view path, int fd, off_t offset, size_t size,
                                       uint64_t* crc64, std::string* etag);
    // The caller owns and deletes *handle.
    virtual int open_object(std::string_view path, int flags, unsigned mode,
                            RawObjHandle** handle) = 0;
    virtual int copy_object(std::string_view src, std::string_view dst, bool overwrite,
                            bool set_mime) = 0;
    // dst_exists tells a backend that must remove the destination first that it exists.
    virtual int rename_object(std::string_view src, std::string_view dst, bool set_mime,
                              bool dst_exists) = 0;
    virtual int rename_dir(std::string_view src, std::string_view dst, bool dst_exists) = 0;
    virtual int delete_object(std::string_view path) = 0;
    // -ENOENT when there is no file, directory or link at path.
    virtual int stat(std::string_view path, struct stat* st, std::string* etag) = 0;
    // Appends one page and leaves the next page's marker, empty after the last.
    virtual int list_dir(std::string_view path, std::vector<ObjDirent>& entries,
                         std::string* marker) = 0;
    virtual int check_bucket(bool may_create) = 0;
    virtual int delete_bucket();
    virtual int is_dir_empty(std::string_view path, bool& empty) = 0;
    // The target relative to the link's directory.
    virtual int get_symlink(std::string_view path, std::string& target) = 0;
    virtual ssize_t put_symlink(std::string_view path, std::string_view target) = 0;
    // crc64_from_service: *crc64 continues the CRC-64 the service named for
    // the object's bytes before `position`, not one computed over them here.
    virtual ssize_t append_object(std::string_view path, const iovec* iov, int iovcnt,
                                  off_t position, uint64_t* crc64, bool crc64_from_service) = 0;
    // The upload handle lives until exactly one complete or abort takes it.
    virtual int init_multipart_upload(std::string_view path, void** upload) = 0;
    virtual ssize_t upload_part(void* upload, const iovec* iov, int iovcnt, int part_number,
                                uint64_t* crc64) = 0;
    virtual ssize_t upload_part_from_fd(void* upload, int fd, off_t offset, size_t size,
                                        int part_number, uint64_t* crc64);
    // A part made from a range of the object being replaced.
    virtual int upload_part_copy(void* upload, off_t offset, size_t count, int part_number,
                                 uint64_t* crc64) = 0;
    virtual int complete_multipart_upload(void* upload, uint64_t* crc64, std::string* etag) = 0;
    virtual int abort_multipart_upload(void* upload) = 0;
    // names are relative to the directory.
    virtual int delete_objects_under_dir(std::string_view path,
                                         const std::vector<std::string_view>& names) = 0;
    // Appends the relative names of everything under the directory, at every depth.
    virtual int list_dir_descendants(std::string_view path, std::vector<std::string>& names,
                                     std::function<bool()> keep_going, bool* has_dir_object) = 0;
    virtual int truncate_object(std::string_view path, size_t size) = 0;
    virtual int set_permission(std::string_view path, unsigned mode) = 0;
    // which: 1 owner, 2 group, 3 both.
    virtual int set_owner(std::string_view path, unsigned uid, unsigned gid, int which) = 0;
    virtual int set_lock(std::string_view path, off_t start, off_t length, short type, long pid,
                         uint64_t owner) = 0;
    virtual int get_lock(std::string_view path, off_t& start, off_t& length, short& type,
                         long& pid, uint64_t owner) = 0;
    // 0 when the caller may perform op on the entry, else a negative errno.
    virtual int check_permission(PermOp op, const struct stat* st, unsigned uid, unsigned gid);
    // Both times in milliseconds since the epoch.
    virtual int set_times(std::string_view path, int64_t mtime_ms, int64_t atime_ms);
    virtual int set_xattr(std::string_view path, const char* name, const char* value, size_t size,
                          int flags) = 0;
    virtual int get_xattr(std::string_view path, const char* name, char* buf, size_t size) = 0;
    virtual int list_xattr(std::string_view path, char* buf, size_t size) = 0;
    virtual int remove_xattr(std::string_view path, const char* name) = 0;

protected:
    // The size a link shows: the length of what get_symlink gives for it, so
    // that a buffer sized from lstat takes the whole target; `stored`, the
    // store's own size, when the target cannot be read.
    off_t shown_link_size(std::string_view path, off_t stored);
    // The same for the links among entries[first...], listed under `dir`.
    void size_listed_links(std::string_view dir, std::vector<ObjDirent>& entries, size_t first);
};

}  // namespace ZelFileSystem
