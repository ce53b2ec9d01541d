#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "keltan/net/http/url.h"
#include "keltan/thread/spinlock.h"
#include "src/common/zelfs_log.h"
#include "store/answer_values.h"
#include "store/zel_body_writer.h"
#include "store/zel_request.h"
#include "store/zel_request_helpers.h"

namespace keltan::objstore_from_keltan {

// The handle of one multipart upload.
struct zel_multipart_context {
    std::string key;
    std::string upload_id;
    std::vector<std::pair<int, std::string>> parts;  // in the order they finished
    uint64_t bytes = 0;                                // of the recorded parts: the completed object's size
    // A part was copied inside the service: the whole object's CRC-64 then
    // rests on the service's word for that range, not on bytes sent.
    bool copied = false;
    keltan::spinlock lock;

    void record(int number, std::string_view etag, uint64_t size, bool copy) {
        std::lock_guard<keltan::spinlock> guard(lock);
        parts.emplace_back(number, etag);
        bytes += size;
        copied = copied || copy;
    }
};

namespace {

using keltan::net::http::Verb;
using keltan::net::http::url_escape;

zel_multipart_context* context_of(void* handle) {
    return static_cast<zel_multipart_context*>(handle);
}

// The query of a part request. The upload id is the service's text: it is
// escaped so that it can only ever be a query value.
struct PartQuery {
    PartQuery(int number, std::string_view upload_id)
        : number_text(std::to_string(number)), escaped_id(url_escape(upload_id, true)) {}
    std::string number_text, escaped_id;
};

// An answer that lacks what the upload needs fails it as an I/O error: the
// request failed, not what the caller asked.
int invalid(const char* message) {
    ZLOG_ERROR("`", message);
    errno = EIO;
    return -1;
}

int parse_failure() {
    return invalid("failed to parse xml resp_body");
}

// An ETag as element text: markup characters escaped, quotes kept.
void append_etag(std::string& out, std::string_view etag) {
    for (char c : etag) {
        switch (c) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            default:
                out.push_back(c);
        }
    }
}

int send_abort(ZelClientImpl* client, const zel_multipart_context& ctx) {
    const std::string escaped_id = url_escape(ctx.upload_id, true);
    ZelRequest req(client, Verb::DELETE, ctx.key, {{ZEL_PARAM_KEY_UPLOAD_ID, escaped_id}});
    return req.send();
}

}  // namespace

int ZelClientImpl::init_multipart_upload(std::string_view key, void** handle) {
    ZelRequest req(this, Verb::POST, key, {{ZEL_PARAM_KEY_UPLOADS, ""}});
    const std::string_view mime = lookup_mime_type(req.key());
    if (!mime.empty() && req.header(ZEL_HEADER_KEY_CONTENT_TYPE, mime) < 0) return -1;
    if (req.send() < 0) return -1;
    const keltan::SimpleDOM::Node root = get_xml_node(req.op());
    if (!root) return parse_failure();
    const keltan::SimpleDOM::Node id = root["InitiateMultipartUploadResult"]["UploadId"];
    if (!id) return invalid("invalid response with no upload id provided");
    *handle = new zel_multipart_context{std::string(key), std::string(id.value()), {}, 0, false, {}};
    return 0;
}

ssize_t ZelClientImpl::upload_part(void* handle, uint64_t size, int part_number, BodyDelegate writer,
                                   ObjectUploadOptions& options) {
    zel_multipart_context* ctx = context_of(handle);
    const PartQuery q(part_number, ctx->upload_id);
    ZelRequest req(this, Verb::PUT, ctx->key,
                   {{ZEL_PARAM_KEY_PART_NUMBER, q.number_text}, {ZEL_PARAM_KEY_UPLOAD_ID, q.escaped_id}});
    if (req.header("Content-Length", std::to_string(size)) < 0) return -1;
    SizedBodyWriter body{writer, size};
    req.op().body_writer = body.delegate();
    if (req.send() < 0) return -1;
    const std::string_view etag = req.op().resp.headers.get_value("ETag");
    if (etag.empty()) return invalid("unexpected response with empty etag");
    if (verify_crc64_if_needed(req.op(), req.key(), options.expected_crc64) < 0) return -1;
    ctx->record(part_number, etag, size, false);
    return static_cast<ssize_t>(size);
}

int ZelClientImpl::upload_part_copy(void* handle, int64_t offset, uint64_t count, int part_number,
                                    std::string_view src, uint64_t* crc64) {
    zel_multipart_context* ctx = context_of(handle);
    const PartQuery q(part_number, ctx->upload_id);
    ZelRequest req(this, Verb::PUT, ctx->key,
                   {{ZEL_PARAM_KEY_PART_NUMBER, q.number_text}, {ZEL_PARAM_KEY_UPLOAD_ID, q.escaped_id}});
    std::string source = "/" + bucket_ + "/";
    source.append(src.empty() ? std::string(req.url().escaped_key()) : url_escape(src, true));
    char range[64];
    std::snprintf(range, sizeof(range), "bytes=%" PRId64 "-%" PRIu64, offset, static_cast<uint64_t>(offset) + count - 1);
    if (req.header("x-zel-copy-source", source) < 0 || req.header("x-zel-copy-source-range", range) < 0) return -1;
    if (req.send() < 0) return -1;
    if (crc64) read_crc64(req.op().resp.headers.get_value("x-zel-hash-crc64ecma"), crc64);
    const keltan::SimpleDOM::Node root = get_xml_node(req.op());
    if (!root) return parse_failure();
    const keltan::SimpleDOM::Node etag = root["CopyPartResult"]["ETag"];
    if (!etag) return invalid("invalid response with no etag provided");
    if (etag.value().empty()) return invalid("unexpected response with empty etag");
    ctx->record(part_number, etag.value(), count, true);
    return 0;
}

int ZelClientImpl::complete_multipart_upload(void* handle, ObjectUploadOptions& options) {
    std::unique_ptr<zel_multipart_context> ctx(context_of(handle));
    std::sort(ctx->parts.begin(), ctx->parts.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string doc = "<CompleteMultipartUpload>";
    for (const auto& [number, etag] : ctx->parts) {
        doc.append("<Part><PartNumber>").append(std::to_string(number)).append("</PartNumber><ETag>");
        append_etag(doc, etag);
        doc.append("</ETag></Part>");
    }
    doc.append("</CompleteMultipartUpload>");

    bool answered = false;
    WriteAnswer answer;
    {
        const std::string escaped_id = url_escape(ctx->upload_id, true);
        ZelRequest req(this, Verb::POST, ctx->key, {{ZEL_PARAM_KEY_UPLOAD_ID, escaped_id}});
        if (req.header("Content-Length", std::to_string(doc.size())) >= 0) {
            iovec iov{doc.data(), doc.size()};
            iovector_view view(&iov, 1);
            req.op().body_writer = Delegate<ssize_t, keltan::net::http::Request*>(&view, &body_writer_cb);
            answered = req.send() >= 0;
            if (answered && finish_upload(req, options, 0) >= 0) return 0;
            answer = WriteAnswer(req.op());
        }
    }
    // Completed, with our bytes or others.
    if (answered) return confirm_or_discard(ctx->key, answer, int64_t(ctx->bytes), options, ctx->copied);
    // A lost answer, a retry refused because the first attempt completed, or
    // a failure. Once the handle is freed nothing can complete or abort the
    // upload, and its parts would stay stored, unseen: it is aborted whatever
    // comes next (one that completed is no longer there to abort).
    const int e = errno;
    if (send_abort(this, *ctx) < 0 && errno != ENOENT) {
        ZLOG_ERROR("failed to abort the upload of `: its parts stay stored", ctx->key);
    }
    errno = e;
    // The object may hold the bytes sent, from this completion or from before.
    return landed_despite_failure(ctx->key, int64_t(ctx->bytes), options) ? 0 : -1;
}

int ZelClientImpl::abort_multipart_upload(void* handle) {
    std::unique_ptr<zel_multipart_context> ctx(context_of(handle));
    return send_abort(this, *ctx);
}

}  // namespace keltan::objstore_from_keltan
