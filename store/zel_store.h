#pragma once
// The object store over the zel service's protocol client. A file is an
// object, a directory is a key prefix ending in "/" (with or without an
// object of that exact name) and, when symbolic links are enabled, a link is
// an object of the service's symlink type whose target is kept relative to
// the mounted root and shown relative to the link.
//
// Every client failure comes back as -errno; every client call is measured
// on a per-thread metrics node of type zel. All per-call state lives on the
// calling thread, so many keltan threads of the store's vCPU share one store.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keltan/common/object.h"
#include "store/obj_store.h"
#include "store/zel_client.h"

namespace ZelFileSystem {

// Whether a listed name can be a directory entry: not empty, ".", ".." or
// longer than 255 bytes, and without a "/" or a NUL.
bool is_obj_name_valid(std::string_view name);

class ZelStore : public IObjStore {
public:
    using Authenticator = keltan::objstore_from_keltan::Authenticator;
    using ListObjectsCBParameters = keltan::objstore_from_keltan::ListObjectsCBParameters;
    using ListCallback = Delegate<int, const ListObjectsCBParameters&>;

    // The client built from the options takes `authenticator` over.
    ZelStore(const ObjStoreOptions& options, Authenticator* authenticator);
    ~ZelStore() override;
    ZelStore(const ZelStore&) = delete;
    ZelStore& operator=(const ZelStore&) = delete;

    int get_backend_type() const override { return OBJ_STORE_BACKEND; }
    void set_credentials(CredentialParameters&& credentials) override;
    const ObjStoreOptions* get_options() const override { return &options_; }
    int head_object(std::string_view path, ObjectHeaderMeta& meta) override;
    ssize_t get_object_range(std::string_view path, const iovec* iov, int iovcnt, off_t offset,
                             std::string* etag) override;
    ssize_t get_object_range_to_fd(std::string_view path, int fd, off_t file_offset, off_t object_offset,
                                   size_t count) override;
    ssize_t put_object(std::string_view path, const iovec* iov, int iovcnt, uint64_t* crc64,
                       unsigned mode) override;
    ssize_t put_object_from_fd(std::string_view path, int fd, off_t offset, size_t size, uint64_t* crc64,
                               std::string* etag) override;
    int open_object(std::string_view path, int flags, unsigned mode, RawObjHandle** handle) override;
    int copy_object(std::string_view src, std::string_view dst, bool overwrite, bool set_mime) override;
    int rename_object(std::string_view src, std::string_view dst, bool set_mime, bool dst_exists) override;
    int rename_dir(std::string_view src, std::string_view dst, bool dst_exists) override;
    int delete_object(std::string_view path) override;
    int stat(std::string_view path, struct stat* st, std::string* etag) override;
    int list_dir(std::string_view path, std::vector<ObjDirent>& entries, std::string* marker) override;
    int check_bucket(bool may_create) override;
    int delete_bucket() override;
    int is_dir_empty(std::string_view path, bool& empty) override;
    int get_symlink(std::string_view path, std::string& target) override;
    ssize_t put_symlink(std::string_view path, std::string_view target) override;
    ssize_t append_object(std::string_view path, const iovec* iov, int iovcnt, off_t position,
                          uint64_t* crc64, bool crc64_from_service) override;
    int init_multipart_upload(std::string_view path, void** upload) override;
    ssize_t upload_part(void* upload, const iovec* iov, int iovcnt, int part_number, uint64_t* crc64) override;
    ssize_t upload_part_from_fd(void* upload, int fd, off_t offset, size_t size, int part_number,
                                uint64_t* crc64) override;
    int upload_part_copy(void* upload, off_t offset, size_t count, int part_number, uint64_t* crc64) override;
    int complete_multipart_upload(void* upload, uint64_t* crc64, std::string* etag) override;
    int abort_multipart_upload(void* upload) override;
    int delete_objects_under_dir(std::string_view path, const std::vector<std::string_view>& names) override;
    int list_dir_descendants(std::string_view path, std::vector<std::string>& names,
                             std::function<bool()> keep_going, bool* has_dir_object) override;
    int truncate_object(std::string_view path, size_t size) override;
    int set_permission(std::string_view path, unsigned mode) override;
    int set_owner(std::string_view path, unsigned uid, unsigned gid, int which) override;
    int set_lock(std::string_view path, off_t start, off_t length, short type, long pid, uint64_t owner) override;
    int get_lock(std::string_view path, off_t& start, off_t& length, short& type, long& pid,
                 uint64_t owner) override;
    int set_xattr(std::string_view path, const char* name, const char* value, size_t size, int flags) override;
    int get_xattr(std::string_view path, const char* name, char* buf, size_t size) override;
    int list_xattr(std::string_view path, char* buf, size_t size) override;
    int remove_xattr(std::string_view path, const char* name) override;

    // The attributes of the object at path: a directory when the path ends in
    // "/", a link when it is one, else a regular file.
    int zel_stat_file(std::string_view path, struct stat* st, std::string* etag);
    // Whether any key lies under the path's directory key; probes with pages
    // of 1, 4, 16, 64 and then 100 keys and stops at the first key.
    int zel_stat_dir(std::string_view path, struct stat* st);
    // One page from *marker (leaving the next page's position there, empty
    // after the last) or, with a null marker, every page. max_keys 0: the
    // client's max_list_ret_count.
    int zel_list_objects(std::string_view prefix, ListCallback callback, bool delimiter, int max_keys,
                         std::string* marker);
    // Appends the directory entry that the listed entry p makes in the
    // directory listed under `dir_key`, whose entries lie `depth` levels
    // deep; a name no directory can hold is left out, with a WARN unless it
    // is the directory's own object.
    void add_listed_entry(const ListObjectsCBParameters& p, std::string_view dir_key, int depth,
                          std::vector<ObjDirent>& entries) const;
    // The size reading a link shows, from the length of its stored target.
    uint64_t symlink_size_with_root_backtrack(uint64_t stored_size, int depth) const;
    // Whether a root-relative target may be stored (and, with
    // check_components, is in normal form).
    bool is_zel_symlink_target_valid(std::string_view target, bool check_components) const;
    // Whether a root-relative target, the bucket prefix before it, passes
    // the longest target the service keeps.
    bool stored_target_too_long(std::string_view target) const;

    // The object key of a path: the path without its "/" or, under a prefix,
    // the prefix followed by the path.
    std::string object_key(std::string_view path) const;
    // The key prefix of the path's directory, ending in "/" (empty for the
    // root without a prefix).
    std::string dir_key(std::string_view path) const;

private:
    // Pages under key, without delimiter, of `page` keys growing fourfold up
    // to 100, until the callback stops the listing or the pages run out.
    int list_growing_pages(std::string_view key, ListCallback callback, int page);

    ObjStoreOptions options_;
    std::unique_ptr<keltan::objstore_from_keltan::Client> client_;
};

// A store over the zel service signed with the key pair (an empty security
// token), with the signature cache when the options ask for it.
ZelStore* new_zel_store(const char* access_key_id, const char* access_key_secret, const ObjStoreOptions& options);

}  // namespace ZelFileSystem
