#pragma once
// The protocol client of the zel service: its options, the object metadata it
// reports, its interface and its factory.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keltan/common/object.h"
#include "keltan/common/stream.h"
#include "store/zel_auth.h"

namespace keltan::objstore_from_keltan {

struct ClientOptions {
    std::string endpoint;  // "https://" or "http://" and the host, or the host alone (HTTPS)
    std::string bucket;
    std::string region;  // empty: version 1 signatures, else version 4
    std::string http_proxy;
    int max_list_ret_count = 1000;
    std::string user_agent = "Keltan-ObjStore-Client";
    std::string bind_ips;  // comma-separated local addresses for new connections
    uint64_t timeout = 60'000'000;  // microseconds, per attempt
    int retry_times = 2;            // further attempts after connection failures and 5xx answers
    uint64_t retry_interval = 100'000;  // microseconds before the first retry, doubled after each
    std::vector<std::pair<std::string, std::string>> custom_headers;
};

// Presence bits of the metadata fields, set only by the client.
struct ObjectMeta {
    static constexpr uint8_t kSize = 1, kMtime = 2, kEtag = 4, kType = 8;

    uint8_t flags = 0;
    int64_t size = 0;
    time_t mtime = 0;
    std::string etag;  // quotes included, as sent
    std::string type;  // "Symlink", "Appendable"...
};

struct ObjectHeaderMeta : ObjectMeta {
    static constexpr uint8_t kStorageClass = 16, kCrc64 = 32;

    std::string storage_class;
    uint64_t crc64 = 0;  // CRC-64/ECMA of the whole object

    // Whether the object is `size` bytes whose CRC-64 is `crc`: the one sure
    // sign that a write landed whole (ETags differ in form by object type).
    bool holds(int64_t size_of, uint64_t crc) const {
        return (flags & kSize) && (flags & kCrc64) && size == size_of && crc64 == crc;
    }
};

// What a write request checks and reports.
struct ObjectUploadOptions {
    const uint64_t* expected_crc64 = nullptr;  // CRC-64/ECMA of the data sent; null: no check
    std::string* etag = nullptr;               // receives the answer's ETag when it has one
    // expected_crc64 continues a value the service named (an append to an
    // object whose CRC-64 came from its HEAD): a mismatch proves nothing.
    bool expected_from_answers = false;
};

// What one listing asks for.
struct ListObjectsParameters {
    uint8_t version = 1;     // 2: listing version 2, else version 1
    bool delimiter = false;  // group keys at "/" into common prefixes
    uint16_t max_keys = 0;   // page size; 0: the client's max_list_ret_count
    std::string_view start_after;  // version 2: keys after this one
};

// One entry of a listing; the views live only during the delegate's call.
struct ListObjectsCBParameters {
    std::string_view key;  // the object's key or the common prefix
    std::string_view etag;
    std::string_view type;
    int64_t size = 0;
    time_t mtime = 0;
    bool is_common_prefix = false;
};

// Gets every entry; a negative result stops the listing with that result.
using ListObjectsDelegate = Delegate<int, const ListObjectsCBParameters&>;

// One range of a batch get: the caller's buffers, and what came back.
struct GetObjectParameters {
    std::string_view key;
    iovec* iov = nullptr;  // their total length is the range's length
    int iovcnt = 0;
    int64_t offset = 0;
    ObjectHeaderMeta* meta = nullptr;
    // -1 before anything arrived, 0 after good metadata, -errno of a failed
    // object, or the bytes placed in the buffers.
    int result = -1;
};

// Results are 0 or a byte count; failures return -1 with errno set.
class Client : public Object {
public:
    using BodyDelegate = TempDelegate<long, IStream*>;

    // Creates the bucket; `agentic` is sent when not empty.
    virtual int put_bucket(std::string_view agentic) = 0;
    virtual int delete_bucket() = 0;
    // The entries under `prefix`: with `marker`, one page from that position
    // (empty: the start), leaving the next position in it (empty after the
    // last page); without, every page.
    virtual int list_objects(std::string_view prefix, ListObjectsDelegate delegate, ListObjectsParameters params,
                             std::string* marker) = 0;
    virtual int head_object(std::string_view key, ObjectHeaderMeta& meta) = 0;
    // Reads `count` bytes from `offset` through `reader`, which gets the
    // response body once per attempt and must read all of it.
    virtual ssize_t get_object_range(std::string_view key, int64_t offset, uint64_t count, BodyDelegate reader,
                                     ObjectHeaderMeta* meta) = 0;
    // Many ranges in one request; the items read, as the answer's end confirms.
    virtual int batch_get_objects(std::vector<GetObjectParameters>& items) = 0;
    // Stores `size` bytes that `writer` writes (again for every attempt).
    virtual ssize_t put_object(std::string_view key, uint64_t size, BodyDelegate writer,
                               ObjectUploadOptions& options) = 0;
    virtual ssize_t append_object(std::string_view key, const iovec* iov, int iovcnt, int64_t position,
                                  ObjectUploadOptions& options) = 0;
    virtual int copy_object(std::string_view src, std::string_view dst, bool overwrite, bool set_mime) = 0;
    // Opens a multipart upload of `key`; the handle goes to exactly one
    // complete or abort, which frees it.
    virtual int init_multipart_upload(std::string_view key, void** handle) = 0;
    virtual ssize_t upload_part(void* handle, uint64_t size, int part_number, BodyDelegate writer,
                                ObjectUploadOptions& options) = 0;
    // A part made from `count` bytes at `offset` of `src` (empty: the key
    // being uploaded); its CRC-64 when the answer gives one.
    virtual int upload_part_copy(void* handle, int64_t offset, uint64_t count, int part_number, std::string_view src,
                                 uint64_t* crc64) = 0;
    virtual int complete_multipart_upload(void* handle, ObjectUploadOptions& options) = 0;
    virtual int abort_multipart_upload(void* handle) = 0;
    // Deletes prefix + each key, in batches of 1000 (a key XML cannot hold
    // alone); 0 when every key was reported deleted, else the first failed
    // request's result.
    virtual int delete_objects(const std::vector<std::string_view>& keys, std::string_view prefix) = 0;
    virtual int delete_object(std::string_view key) = 0;
    // Copy, then delete the source; both remain when the delete fails.
    virtual int rename_object(std::string_view src, std::string_view dst, bool set_mime) = 0;
    virtual int put_symlink(std::string_view key, std::string_view target) = 0;
    virtual int get_symlink(std::string_view key, std::string& target) = 0;
    virtual int get_object_meta(std::string_view key, ObjectMeta& meta) = 0;
    // The credentials apply to the requests signed afterwards.
    virtual void set_credentials(CredentialParameters&& credentials) = 0;

    // The forms over iovec arrays that the object store uses.
    ssize_t get_object_range(std::string_view key, const iovec* iov, int iovcnt, int64_t offset,
                             ObjectHeaderMeta* meta);
    ssize_t put_object(std::string_view key, const iovec* iov, int iovcnt, ObjectUploadOptions& options);
    ssize_t upload_part(void* handle, const iovec* iov, int iovcnt, int part_number, ObjectUploadOptions& options);
};

// A client that owns `authenticator` (which may be null: unsigned requests).
Client* new_zel_client(const ClientOptions& options, Authenticator* authenticator);

}  // namespace keltan::objstore_from_keltan
