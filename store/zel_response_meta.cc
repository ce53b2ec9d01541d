#include <cerrno>
#include <ctime>
#include <string>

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

// The leading decimal digits of a checksum text; 0 when it has none.
uint64_t leading_number(std::string_view text) {
    uint64_t n = 0;
    return estring_view(text).to_uint64_check(&n) ? n : 0;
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
    const int64_t size = op.resp.resource_size();
    if (size == -1) {
        const int e = errno;
        ZLOG_ERROR("Unexpected http response header");
        errno = e;
        return -1;
    }
    const Headers& headers = op.resp.headers;
    meta.size = size;
    meta.flags |= ObjectMeta::kSize;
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
    return 0;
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
        meta.crc64 = leading_number(value);
        meta.flags |= ObjectHeaderMeta::kCrc64;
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
    uint64_t actual = 0;
    if (estring_view(value).to_uint64_check(&actual) && actual == *expected) return 0;
    ZLOG_ERROR("crc64 mismatch of object: `, expected: `, actual: `", key, *expected, value);
    errno = EIO;
    return -1;
}

}  // namespace keltan::objstore_from_keltan
