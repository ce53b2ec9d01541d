#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include "store/answer_values.h"
#include "store/zel_client_impl.h"
#include "store/zel_http_call.h"
#include "src/common/zelfs_log.h"

namespace keltan::objstore_from_keltan {
namespace {

using HttpOperation = keltan::net::http::Client::Operation;
using keltan::net::http::Headers;

// The value of a header that the response carries, or false.
bool header_value(const Headers& headers, std::string_view name, std::string_view* value) {
    auto it = headers.find(name);
    if (it == headers.end()) return false;
    *value = it.value();
    return true;
}

// The text that gives the object's size: the total of a Content-Range, else
// the Content-Length, without the blanks a header value may end with; false
// when the answer gives none.
bool size_text(const Headers& headers, std::string_view* header, std::string_view* text) {
    const std::string_view range = headers.get_value("Content-Range");
    if (!range.empty()) {
        const size_t slash = range.find('/');
        if (slash == std::string_view::npos || range.substr(slash + 1).starts_with('*')) return false;
        *header = "Content-Range";
        *text = range.substr(slash + 1);
    } else {
        *header = "Content-Length";
        *text = headers.get_value("Content-Length");
    }
    text->remove_suffix(text->size() - std::min(text->size(), text->find_last_not_of(" \t") + 1));
    return !text->empty();
}

// Seconds since the epoch of a UTC date of exactly `length` characters in
// `format`; 0, logged, for anything else.
time_t parse_time(std::string_view text, size_t length, const char* format) {
    if (text.size() == length) {
        const std::string copy(text);
        struct tm tm = {};
        const char* end = ::strptime(copy.c_str(), format, &tm);
        if (end && *end == '\0') {
            const time_t t = ::timegm(&tm);
            if (t != -1) return t;
        }
    }
    const int e = errno;
    ZLOG_ERROR("invalid lastmodified time: `", text);
    errno = e;
    return 0;
}

}  // namespace

time_t get_lastmodified(std::string_view text) {
    return parse_time(text, 29, "%a, %d %b %Y %H:%M:%S GMT");
}

time_t get_list_lastmodified(std::string_view text) {
    return parse_time(text, 24, "%Y-%m-%dT%H:%M:%S.000Z");
}

int ZelClientImpl::fill_meta(HttpOperation& op, ObjectMeta& meta) {
    const Headers& headers = op.resp.headers;
    std::string_view header, text;
    if (!size_text(headers, &header, &text)) {
        ZLOG_ERROR("Unexpected http response header");
        errno = EIO;
        return -1;
    }
    int64_t size = 0;
    if (!read_object_size(text, &size)) {
        ZLOG_ERROR("answer on [`] gives ` `, no object size of 0 to 2^50 bytes", op.req.target(), header, text);
        errno = EIO;
        return -1;
    }
    meta.size = size;
    meta.flags |= ObjectMeta::kSize;
    fill_ranged_meta(op, meta);
    return 0;
}

void ZelClientImpl::fill_ranged_meta(HttpOperation& op, ObjectMeta& meta) {
    const Headers& headers = op.resp.headers;
    std::string_view value;
    if (header_value(headers, "Last-Modified", &value)) {
        meta.mtime = value.empty() ? 0 : get_lastmodified(value);
        meta.flags |= ObjectMeta::kMtime;
    }
    if (header_value(headers, "ETag", &value)) {
        meta.etag = value;
        meta.flags |= ObjectMeta::kEtag;
    }
    if (header_value(headers, "x-zel-object-type", &value)) {
        meta.type = value;
        meta.flags |= ObjectMeta::kType;
    }
}

int ZelClientImpl::fill_meta(HttpOperation& op, ObjectHeaderMeta& meta) {
    if (fill_meta(op, static_cast<ObjectMeta&>(meta)) < 0) return -1;
    const Headers& headers = op.resp.headers;
    std::string_view value;
    if (header_value(headers, "x-zel-storage-class", &value)) {
        meta.storage_class = value;
        meta.flags |= ObjectHeaderMeta::kStorageClass;
    }
    if (header_value(headers, "x-zel-hash-crc64ecma", &value)) {
        if (read_crc64(value, &meta.crc64)) {
            meta.flags |= ObjectHeaderMeta::kCrc64;
        } else {
            // Checked against it, a write would fail and be thrown away.
            ZLOG_WARN("answer on [`] gives crc64 `, no CRC-64: left out", op.req.target(), value);
        }
    }
    return 0;
}

int verify_crc64_if_needed(HttpOperation& op, std::string_view key, const uint64_t* expected) {
    if (!expected) return 0;
    std::string_view value;
    if (!header_value(op.resp.headers, "x-zel-hash-crc64ecma", &value)) {
        ZLOG_WARN("crc64 not found in object `", key);
        return 0;
    }
    // Read as the HEAD reads it: a value that only starts with digits is no CRC-64.
    uint64_t actual = 0;
    if (read_crc64(value, &actual) && actual == *expected) return 0;
    ZLOG_ERROR("crc64 mismatch of object: `, expected: `, actual: `", key, *expected, value);
    errno = EIO;
    return -1;
}

}  // namespace keltan::objstore_from_keltan
