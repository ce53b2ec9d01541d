#pragma once
// The zel service client over the runtime's HTTP client; the request kinds
// live in files of their own.

#include <string>
#include <string_view>
#include <vector>

#include "keltan/common/ordered_span.h"
#include "keltan/common/simple_dom.h"
#include "keltan/net/http/client.h"
#include "store/zel_client.h"
#include "store/zel_url.h"

namespace keltan::objstore_from_keltan {

// What a write's answer named, kept for the look at the object it wrote.
struct WriteAnswer {
    WriteAnswer() = default;
    explicit WriteAnswer(const keltan::net::http::Client::Operation& op)
        : etag(op.resp.headers.get_value("ETag")), crc64(op.resp.headers.get_value("x-zel-hash-crc64ecma")) {}
    std::string etag;
    std::string crc64;  // the header's text, as sent
};

class ZelClientImpl : public Client {
public:
    ZelClientImpl(const ClientOptions& options, Authenticator* authenticator);
    ~ZelClientImpl() override;
    ZelClientImpl(const ZelClientImpl&) = delete;
    ZelClientImpl& operator=(const ZelClientImpl&) = delete;

    int put_bucket(std::string_view agentic) override;
    int delete_bucket() override;
    int list_objects(std::string_view prefix, ListObjectsDelegate delegate, ListObjectsParameters params,
                     std::string* marker) override;
    int head_object(std::string_view key, ObjectHeaderMeta& meta) override;
    ssize_t get_object_range(std::string_view key, int64_t offset, uint64_t count, BodyDelegate reader,
                             ObjectHeaderMeta* meta) override;
    int batch_get_objects(std::vector<GetObjectParameters>& items) override;
    ssize_t put_object(std::string_view key, uint64_t size, BodyDelegate writer,
                       ObjectUploadOptions& options) override;
    ssize_t append_object(std::string_view key, const iovec* iov, int iovcnt, int64_t position,
                          ObjectUploadOptions& options) override;
    int copy_object(std::string_view src, std::string_view dst, bool overwrite, bool set_mime) override;
    int init_multipart_upload(std::string_view key, void** handle) override;
    ssize_t upload_part(void* handle, uint64_t size, int part_number, BodyDelegate writer,
                        ObjectUploadOptions& options) override;
    int upload_part_copy(void* handle, int64_t offset, uint64_t count, int part_number, std::string_view src,
                         uint64_t* crc64) override;
    int complete_multipart_upload(void* handle, ObjectUploadOptions& options) override;
    int abort_multipart_upload(void* handle) override;
    int delete_objects(const std::vector<std::string_view>& keys, std::string_view prefix) override;
    int delete_object(std::string_view key) override;
    int rename_object(std::string_view src, std::string_view dst, bool set_mime) override;
    int put_symlink(std::string_view key, std::string_view target) override;
    int get_symlink(std::string_view key, std::string& target) override;
    int get_object_meta(std::string_view key, ObjectMeta& meta) override;
    void set_credentials(CredentialParameters&& credentials) override;
    using Client::get_object_range;
    using Client::put_object;
    using Client::upload_part;

    int do_copy_object(const ZelUrl& src, const ZelUrl& dst, bool overwrite, bool set_mime);
    int do_delete_object(const ZelUrl& url);
    int do_list_objects_v1(std::string_view bucket, std::string_view prefix, ListObjectsDelegate delegate,
                           bool delimiter, int max_keys, std::string* marker);
    int do_list_objects_v2(std::string_view bucket, std::string_view prefix, ListObjectsDelegate delegate,
                           bool delimiter, int max_keys, std::string* token, std::string_view start_after);
    // One batch of at most 1000 keys, sent again while fewer are reported deleted.
    int do_delete_objects(estring_view bucket, estring_view prefix, const std::vector<std::string_view>& keys,
                          uint64_t start, uint64_t count);
    // Hands the entries of one page of a listing of `prefix` to the
    // delegate: objects, then prefixes. Entries that cannot be the listing's
    // (outside the prefix, with a NUL, listed twice, of no size of 0 to
    // 2^50 bytes) are left out, each with a WARN.
    static int walk_list_results(const keltan::SimpleDOM::Node& result, std::string_view prefix,
                                 ListObjectsDelegate delegate);

    // After a write that failed, its answer lost or a retry refused: whether
    // the object at key holds `size` bytes of the CRC-64 expected all the
    // same (its ETag then goes to options.etag). errno is kept either way;
    // false without an expected CRC-64.
    bool landed_despite_failure(std::string_view key, int64_t size, ObjectUploadOptions& options);
    // The same for a copy that may not overwrite: dst holds src's bytes.
    bool copy_landed_despite_failure(std::string_view src, std::string_view dst);
    // After a write answered with another CRC-64 than the one expected: 0
    // when the object holds the `size` bytes of the CRC-64 expected all the
    // same (its ETag then goes to options.etag); otherwise -1 with EIO. The
    // object is deleted only when it is still that write's version (the
    // answer's ETag) and its CRC-64 proves it holds other bytes than those
    // sent; it is kept when the proof would rest on the service's word alone:
    // its HEAD names no CRC-64, or the CRC-64 expected covers ranges copied
    // inside the service or continues the CRC-64 it named before an append
    // (`expected_from_answers`).
    int confirm_or_discard(std::string_view key, const WriteAnswer& answer, int64_t size,
                           ObjectUploadOptions& options, bool expected_from_answers);

    // Adds the custom headers (the request's own win), signs and exchanges:
    // do_http_call's result, or the signer's failure.
    int sign_and_call(keltan::net::http::Client::Operation& op, keltan::net::http::Verb verb, const ZelUrl& url,
                      const keltan::ordered_string_kv& query, bool refresh);
    // The custom headers and the signature alone, for a request sent more than once.
    int sign_request(keltan::net::http::Client::Operation& op, keltan::net::http::Verb verb, const ZelUrl& url,
                     const keltan::ordered_string_kv& query, bool refresh);

    // The size and the fields the response's headers give; 0, or -1 when the
    // response tells no object size.
    static int fill_meta(keltan::net::http::Client::Operation& op, ObjectMeta& meta);
    static int fill_meta(keltan::net::http::Client::Operation& op, ObjectHeaderMeta& meta);
    // The fields of a ranged answer's headers but the size, which its
    // Content-Range may leave unknown: the ETag above all, which the reader
    // compares with the version it reads whatever the answer says of the size.
    static void fill_ranged_meta(keltan::net::http::Client::Operation& op, ObjectMeta& meta);

    std::string_view endpoint_host() const { return endpoint_host_; }
    std::string_view bucket() const { return bucket_; }
    bool plain_http() const { return plain_http_; }
    const ClientOptions& options() const { return options_; }
    keltan::net::http::Client* http_client() const { return http_client_; }
    Authenticator* authenticator() const { return authenticator_; }

private:
    void set_bind_ips();

    std::string endpoint_host_;
    std::string bucket_;
    bool plain_http_ = false;
    ClientOptions options_;
    keltan::net::http::Client* http_client_ = nullptr;
    Authenticator* authenticator_ = nullptr;
};

}  // namespace keltan::objstore_from_keltan
