#pragma once
// The object store of an HDFS-endpoint mount: every operation is one or two
// MorvaSDK calls made on the caller's thread, each with its own call context.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "store/hdfs_endpoint.h"
#include "store/mrv_sdk_api.h"
#include "store/obj_store.h"

namespace ZelFileSystem {

// 0 or a negative errno for an SDK error code.
int mrv_error_code_to_posix(int code);

class ZelHdfsStore;
// An HDFS store for an HDFS endpoint, else the object store; the caller owns it.
IObjStore* new_obj_store(const char* access_key_id, const char* access_key_secret, const ObjStoreOptions& options);
ZelHdfsStore* new_zel_hdfs_store(const char* access_key_id, const char* access_key_secret,
                                 const ObjStoreOptions& options);

class ZelHdfsStore : public IObjStore {
public:
    // A library that cannot be loaded or initialised leaves the store
    // uninitialised: every operation then answers -EIO.
    ZelHdfsStore(const char* access_key_id, const char* access_key_secret, const ObjStoreOptions& options);
    ~ZelHdfsStore() override;
    ZelHdfsStore(const ZelHdfsStore&) = delete;
    ZelHdfsStore& operator=(const ZelHdfsStore&) = delete;

    int get_backend_type() const override { return HDFS_BACKEND; }
    void set_credentials(CredentialParameters&& credentials) override;
    const ObjStoreOptions* get_options() const override { return &options_; }
    int head_object(std::string_view path, ObjectHeaderMeta& meta) override;
    ssize_t get_object_range(std::string_view path, const iovec* iov, int iovcnt, off_t offset,
                             std::string* etag) override;
    ssize_t put_object(std::string_view path, const iovec* iov, int iovcnt, uint64_t* crc64,
                       unsigned mode) override;
    int open_object(std::string_view path, int flags, unsigned mode, RawObjHandle** handle) override;
    int copy_object(std::string_view src, std::string_view dst, bool overwrite, bool set_mime) override;
    int rename_object(std::string_view src, std::string_view dst, bool set_mime, bool dst_exists) override;
    int rename_dir(std::string_view src, std::string_view dst, bool dst_exists) override;
    int delete_object(std::string_view path) override;
    int stat(std::string_view path, struct stat* st, std::string* etag) override;
    int list_dir(std::string_view path, std::vector<ObjDirent>& entries, std::string* marker) override;
    int check_bucket(bool may_create) override;
    int is_dir_empty(std::string_view path, bool& empty) override;
    int get_symlink(std::string_view path, std::string& target) override;
    ssize_t put_symlink(std::string_view path, std::string_view target) override;
    ssize_t append_object(std::string_view path, const iovec* iov, int iovcnt, off_t position,
                          uint64_t* crc64, bool crc64_from_service) override;
    int init_multipart_upload(std::string_view path, void** upload) override;
    ssize_t upload_part(void* upload, const iovec* iov, int iovcnt, int part_number, uint64_t* crc64) override;
    int upload_part_copy(void* upload, off_t offset, size_t count, int part_number, uint64_t* crc64) override;
    int complete_multipart_upload(void* upload, uint64_t* crc64, std::string* etag) override;
    int abort_multipart_upload(void* upload) override;
    int delete_objects_under_dir(std::string_view path, const std::vector<std::string_view>& names) override;
    int list_dir_descendants(std::string_view path, std::vector<std::string>& names,
                             std::function<bool()> keep_going, bool* has_dir_object) override;
    int truncate_object(std::string_view path, size_t size) override;
    int set_permission(std::string_view path, unsigned mode) override;
    int set_owner(std::string_view path, unsigned uid, unsigned gid, int which) override;
    int set_lock(std::string_view path, off_t start, off_t length, short type, long pid,
                 uint64_t owner) override;
    int get_lock(std::string_view path, off_t& start, off_t& length, short& type, long& pid,
                 uint64_t owner) override;
    int check_permission(PermOp op, const struct stat* st, unsigned uid, unsigned gid) override;
    int set_times(std::string_view path, int64_t mtime_ms, int64_t atime_ms) override;
    int set_xattr(std::string_view path, const char* name, const char* value, size_t size, int flags) override;
    int get_xattr(std::string_view path, const char* name, char* buf, size_t size) override;
    int list_xattr(std::string_view path, char* buf, size_t size) override;
    int remove_xattr(std::string_view path, const char* name) override;

    // The caller has removed the trailing "/".
    int do_mkdir(std::string_view path, unsigned mode);
    // An empty file, or the existing one left as it is.
    int do_create_file(std::string_view path, unsigned mode);

    // The stream open_object hands out: one open SDK stream.
    class ZelHdfsRawObjHandle;

    const std::string& root_uri() const { return root_uri_; }
    bool initialised() const { return initialised_.load(std::memory_order_acquire); }

private:
    void apply_sdk_options();
    void load_sdk_config_file(const std::string& path);
    void set_sdk_option(const std::string& key, const std::string& value);
    // Initialises the SDK store and records whether that worked; a failure
    // is logged with the SDK's code and message, `when` saying at which step.
    void init_morvasdk(const char* when);
    void rebuild_store(const char* access_key_id, const char* access_key_secret);
    void create_sdk_handles(const char* access_key_id, const char* access_key_secret);
    void release_sdk_handles();

    int do_list_dir(const std::string& full, std::vector<ObjDirent>& entries, bool flag, int page_size,
                    std::string* marker);
    int remove_path(const char* op, std::string_view path, std::string* message);
    int rename_path(const char* op, std::string_view src, std::string_view dst, std::string* message);
    int replacing_rename(std::string_view src, std::string_view dst, bool replace, bool dir);

    // One SDK call with its own context, made by `call`; the code is logged
    // with `op` and `path` at DEBUG. Answers the raw SDK code (and message).
    // Callers test check_initialised() first.
    template <class Call>
    int sdk_call(const char* op, std::string_view path, Call&& call, std::string* message = nullptr);
    bool check_initialised() const;
    std::string full_path(std::string_view path) const;

    ObjStoreOptions options_;
    mrv_options* sdk_options_ = nullptr;
    mrv_store* sdk_store_ = nullptr;
    std::string root_uri_;
    // The secret key and the client option values, kept out of logged SDK messages.
    std::vector<std::string> secrets_;
    // Written by construction and by set_credentials on the refresher thread,
    // read by every worker: stored with release after the handles are in
    // place, so a worker that sees it true also sees the handles.
    std::atomic<bool> initialised_{false};
};

}  // namespace ZelFileSystem
