/*
 * Performs the client's reads, writes, copies, deletes and symlink calls on objects, and creates
 * and removes its bucket. The methods build a ZelRequest on the stack, add headers, send it and
 * take what they need from the answer while the request still exists. Writes pass a successful
 * answer through finish_upload; if its CRC-64 check fails, they carry a WriteAnswer out of the
 * request's block to confirm_or_discard. The ranged read checks the announced length and range
 * before its reader runs, and retries in its own loop.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "keltan/common/iovector.h"
#include "keltan/net/http/url.h"
#include "src/common/fault_injector.h"
#include "src/common/zelfs_log.h"
#include "store/answer_values.h"
#include "store/zel_body_writer.h"
#include "store/zel_request.h"
#include "store/zel_request_helpers.h"

namespace keltan::objstore_from_keltan {
namespace {

using HttpOperation = keltan::net::http::Client::Operation;
using keltan::net::http::Verb;

// The bytes of a decimal number, on the stack.
struct Decimal {
    // The longest values, 18446744073709551615 and -9223372036854775808, take 20 characters, so
    // text holds them with the final NUL. view() points into this object, which must outlive its
    // use.
    explicit Decimal(int64_t n) { len = std::snprintf(text, sizeof(text), "%" PRId64, n); }
    explicit Decimal(uint64_t n) { len = std::snprintf(text, sizeof(text), "%" PRIu64, n); }
    std::string_view view() const { return {text, static_cast<size_t>(len)}; }
    char text[24];
    int len;
};

// The body length an answer announces, 0 without a Content-Length; false
// when the header gives no size, which no body can be read by.
bool content_length(const HttpOperation& op, uint64_t* length) {
    const std::string_view value = op.resp.headers.get_value("Content-Length");
    int64_t size = 0;
    if (!value.empty() && !read_object_size(value, &size)) return false;
    *length = uint64_t(size);
    return true;
}

// Whether the answer's `length` bytes are the ones from `offset` on, within
// the `count` asked for: a 206 whose Content-Range ("bytes first-last/total",
// the total "*" when unknown) names just those bytes, or a whole object for a
// read from its start. Anything else (a proxy or an old service that ignored
// the range, an answer that names other bytes than it carries) is not the
// data asked for.
bool answers_range(const HttpOperation& op, int64_t offset, uint64_t count, uint64_t length) {
    if (op.status_code == 200) return offset == 0;
    if (op.status_code != 206) return false;
    std::string_view range = op.resp.headers.get_value("Content-Range");
    if (!range.starts_with("bytes ")) return false;
    range.remove_prefix(6);
    const size_t dash = range.find('-');
    const size_t slash = range.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    int64_t first = 0, last = 0;
    // A read of 50 bytes from 100 in an object of 120 may get "bytes 100-119/120" with 20 bytes:
    // 19 + 1 equals the length and 19 is below 50, so a range cut short by the object's end
    // passes. Testing last >= first before the casts keeps a reversed range from wrapping.
    return read_object_size(range.substr(0, dash), &first) &&
           read_object_size(range.substr(dash + 1, slash - dash - 1), &last) && first == offset &&
           last >= first && uint64_t(last - first) + 1 == length && uint64_t(last - first) < count;
}

// The content-type header of the key's extension, when it has a known one.
int add_mime(ZelRequest& req, std::string_view key) {
    const std::string_view mime = lookup_mime_type(key);
    return mime.empty() ? 0 : req.header(ZEL_HEADER_KEY_CONTENT_TYPE, mime);
}

}  // namespace

// Callers run this only after send() succeeded. The check comes first, so a mismatch leaves
// options.etag untouched, as does an answer without an ETag.
ssize_t finish_upload(ZelRequest& req, ObjectUploadOptions& options, uint64_t size) {
    if (verify_crc64_if_needed(req.op(), req.key(), options.expected_crc64) < 0) return -1;
    auto it = req.op().resp.headers.find("ETag");
    if (options.etag && it != req.op().resp.headers.end()) options.etag->assign(it.value());
    return static_cast<ssize_t>(size);
}

ssize_t SizedBodyWriter::write(keltan::net::http::Request* req) {
    // A missing writer counts as 0 bytes, which suits only an empty body. The sign is tested
    // before the cast, since -1 would become a huge unsigned count.
    const long written = writer ? writer(req) : 0;
    if (written >= 0 && static_cast<uint64_t>(written) == size) return 0;
    ZLOG_ERROR("body writer wrote `, expected `", written, size);
    return -1;
}

int ZelClientImpl::get_object_meta(std::string_view key, ObjectMeta& meta) {
    ZelRequest req(this, Verb::HEAD, key, {{ZEL_PARAM_KEY_OBJECT_META, ""}});
    if (req.send() < 0) return -1;
    // The type of meta selects the fill_meta overload: the ObjectHeaderMeta that head_object
    // passes also takes the storage class and CRC-64, which this one does not.
    return fill_meta(req.op(), meta);
}

int ZelClientImpl::head_object(std::string_view key, ObjectHeaderMeta& meta) {
    ZelRequest req(this, Verb::HEAD, key);
    if (req.send() < 0) return -1;
    return fill_meta(req.op(), meta);
}

// Returns the bytes read, fewer than count when the object ends inside the range. The reader may
// run again on a retry, so it must be able to start over from the first byte.
ssize_t ZelClientImpl::get_object_range(std::string_view key, int64_t offset, uint64_t count, BodyDelegate reader,
                                        ObjectHeaderMeta* meta) {
    // Without this, the range's last byte would be computed as offset - 1, before its first.
    if (count == 0) return 0;
    int tries = options_.retry_times;
    uint64_t interval = options_.retry_interval;
    const keltan::Timeout deadline = request_deadline(options_);
    bool refresh = false;
    char range[64];
    // Both ends are inclusive: offset 100 and count 50 give bytes=100-149.
    std::snprintf(range, sizeof(range), "bytes=%" PRIu64 "-%" PRIu64, static_cast<uint64_t>(offset),
                  static_cast<uint64_t>(offset) + count - 1);
    for (;;) {
        ZelRequest req(this, Verb::GET, key);
        if (req.header("x-zel-range-behavior", "standard") < 0 || req.header("Range", range) < 0) return -1;
        if (req.send(refresh) < 0) {
            // A cached signature may have gone stale: sign once more afresh.
            if (errno == EACCES && !refresh) {
                // The request's destructor restores the errno it finds, so clearing it here keeps
                // this EACCES out of the next attempt. Signing afresh does not use up a try.
                errno = 0;
                refresh = true;
                continue;
            }
            return -1;
        }
        HttpOperation& op = req.op();
        uint64_t expected = 0;
        const bool sized = content_length(op, &expected);
        const bool usable = sized && answers_range(op, offset, count, expected);
        long got = 0;
        // An answer with the wrong bytes never reaches the reader; the attempt counts as failed.
        if (usable) got = reader ? reader(&op.resp) : 0;
        ZELFS_FAULT_POINT(FI_ZelError_Read_Partial, [&] { got -= 1; });
        if (usable && got >= 0 && static_cast<uint64_t>(got) == expected) {
            // Filled only once the whole body has arrived, so failed attempts leave meta alone.
            // The size is not set.
            if (meta) fill_ranged_meta(op, *meta);
            return got;
        }
        if (sized) {
            ZLOG_ERROR("Get object ` return partial data, offset `, expected: `, got: `", key, offset, count, got);
        } else {
            ZLOG_ERROR("Get object ` answered Content-Length `, no size of 0 to 2^50 bytes", key,
                       op.resp.headers.get_value("Content-Length"));
        }
        // With retry_times at 2, tries is 2, 1, then 0, and the third failed body ends in EIO
        // without a pause.
        if (tries-- <= 0 || !pause_before_retry(interval, op, deadline)) {
            errno = EIO;
            return -1;
        }
    }
}

ssize_t ZelClientImpl::put_object(std::string_view key, uint64_t size, BodyDelegate writer,
                                  ObjectUploadOptions& options) {
    // Declared outside the block because confirm_or_discard runs after it, when the request is
    // already destroyed.
    WriteAnswer answer;
    {
        ZelRequest req(this, Verb::PUT, key);
        if (add_mime(req, req.key()) < 0 || req.header("Content-Length", Decimal(size).view()) < 0) return -1;
        SizedBodyWriter body{writer, size};
        req.op().body_writer = body.delegate();
        if (req.send() < 0) return -1;
        const ssize_t r = finish_upload(req, options, size);
        if (r >= 0) return r;
        answer = WriteAnswer(req.op());
    }
    return confirm_or_discard(key, answer, int64_t(size), options, false) < 0 ? -1 : ssize_t(size);
}

ssize_t ZelClientImpl::append_object(std::string_view key, const iovec* iov, int iovcnt, int64_t position,
                                     ObjectUploadOptions& options) {
    iovector_view view(const_cast<iovec*>(iov), iovcnt);
    const uint64_t size = view.sum();
    bool answered = false;
    WriteAnswer answer;
    {
        // Named and declared before req because the request keeps views of its query values, which
        // signing reads during send().
        const Decimal pos(position);
        ZelRequest req(this, Verb::POST, key, {{ZEL_PARAM_KEY_APPEND, ""}, {ZEL_PARAM_KEY_POSITION, pos.view()}});
        if (add_mime(req, req.key()) < 0 || req.header("Content-Length", Decimal(size).view()) < 0) return -1;
        req.op().body_writer = Delegate<ssize_t, keltan::net::http::Request*>(&view, &body_writer_cb);
        // Kept apart from the CRC-64 check because the failures part ways below: a mismatch goes
        // to confirm_or_discard, a failed send to landed_despite_failure.
        answered = req.send() >= 0;
        if (answered && finish_upload(req, options, size) >= 0) return ssize_t(size);
        answer = WriteAnswer(req.op());
    }
    // The object's CRC-64 covers every append: the whole object is checked.
    if (answered) {
        // The object should now end at position + size: an append of 1000 bytes at 4096 is checked
        // against 5096.
        const int checked =
            confirm_or_discard(key, answer, position + int64_t(size), options, options.expected_from_answers);
        return checked < 0 ? -1 : ssize_t(size);
    }
    // A lost answer, or a retry refused because the first attempt appended.
    if (landed_despite_failure(key, position + int64_t(size), options)) return ssize_t(size);
    return -1;
}

// The source path is built from bucket_, so the source is always in the client's own bucket: key
// a.txt in bucket photos gives /photos/a.txt. The key goes in already escaped.
int ZelClientImpl::do_copy_object(const ZelUrl& src, const ZelUrl& dst, bool overwrite, bool set_mime) {
    ZelRequest req(this, Verb::PUT, dst);
    std::string source;
    source.reserve(2 + bucket_.size() + src.escaped_key().size());
    source.append(1, '/').append(bucket_).append(1, '/').append(src.escaped_key());
    if (req.header("x-zel-copy-source", source) < 0) return -1;
    if (!overwrite && req.header("x-zel-forbid-overwrite", "true") < 0) return -1;
    if (set_mime) {
        const std::string_view src_mime = lookup_mime_type(src.key()), dst_mime = lookup_mime_type(dst.key());
        // A destination whose type is unknown or equals the source's needs neither header. If
        // either does not fit, the copy is not sent.
        if (src_mime != dst_mime && !dst_mime.empty() &&
            (req.header("x-zel-metadata-directive", "REPLACE") < 0 ||
             req.header(ZEL_HEADER_KEY_CONTENT_TYPE, dst_mime) < 0)) {
            return -1;
        }
    }
    return req.send();
}

int ZelClientImpl::copy_object(std::string_view src, std::string_view dst, bool overwrite, bool set_mime) {
    const ZelUrl src_url(endpoint_host_, bucket_, src, plain_http_), dst_url(endpoint_host_, bucket_, dst, plain_http_);
    if (do_copy_object(src_url, dst_url, overwrite, set_mime) == 0) return 0;
    // A copy that may not overwrite is refused when sent again after its
    // answer was lost: the destination then holds the source's bytes.
    return !overwrite && copy_landed_despite_failure(src, dst) ? 0 : -1;
}

// The source is deleted only after the copy succeeded, so a failed copy leaves it in place. If the
// delete fails, the result is -1 with the object under both keys.
int ZelClientImpl::rename_object(std::string_view src, std::string_view dst, bool set_mime) {
    const ZelUrl src_url(endpoint_host_, bucket_, src, plain_http_), dst_url(endpoint_host_, bucket_, dst, plain_http_);
    if (do_copy_object(src_url, dst_url, true, set_mime) < 0) return -1;
    return do_delete_object(src_url);
}

int ZelClientImpl::do_delete_object(const ZelUrl& url) {
    ZelRequest req(this, Verb::DELETE, url);
    return req.send();
}

int ZelClientImpl::delete_object(std::string_view key) {
    return do_delete_object(ZelUrl(endpoint_host_, bucket_, key, plain_http_));
}

int ZelClientImpl::put_symlink(std::string_view key, std::string_view target) {
    ZelRequest req(this, Verb::PUT, key, {{ZEL_PARAM_KEY_SYMLINK, ""}});
    if (req.header("x-zel-symlink-target", keltan::net::http::url_escape(target, true)) < 0) return -1;
    return req.send();
}

int ZelClientImpl::get_symlink(std::string_view key, std::string& target) {
    ZelRequest req(this, Verb::GET, key, {{ZEL_PARAM_KEY_SYMLINK, ""}});
    if (req.send() < 0) return -1;
    // Undoes the escaping done by put_symlink, so the two must change together. target is written
    // only after a successful answer.
    target = keltan::net::http::url_unescape(req.op().resp.headers.get_value("x-zel-symlink-target"));
    return 0;
}

// The empty key makes the request address the client's bucket itself, as in delete_bucket.
int ZelClientImpl::put_bucket(std::string_view agentic) {
    ZelRequest req(this, Verb::PUT, "");
    if (!agentic.empty() && req.header("x-zel-agentic-bucket", agentic) < 0) return -1;
    return req.send();
}

int ZelClientImpl::delete_bucket() {
    ZelRequest req(this, Verb::DELETE, "");
    return req.send();
}

}  // namespace keltan::objstore_from_keltan
