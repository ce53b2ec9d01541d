#include <cerrno>
#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keltan/common/iovector.h"
#include "keltan/net/http/url.h"
#include "src/common/zelfs_log.h"
#include "store/zel_request.h"
#include "store/zel_request_helpers.h"

namespace keltan::objstore_from_keltan {
namespace {

constexpr uint64_t kScratch = 128 * 1024;
// The most a frame that is read into memory (metadata, end, error text) may hold.
constexpr uint64_t kMaxBufferedFrame = 16 << 20;

// Reads exactly `n` bytes.
bool read_full(IStream* s, char* buf, uint64_t n) {
    for (uint64_t got = 0; got < n;) {
        const ssize_t r = s->read(buf + got, n - got);
        if (r <= 0 || static_cast<uint64_t>(r) > n - got) return false;
        got += r;
    }
    return true;
}

bool discard(IStream* s, uint64_t n) {
    std::unique_ptr<char[]> scratch(new char[std::min(n, kScratch)]());
    for (uint64_t left = n; left > 0;) {
        const uint64_t piece = std::min(left, kScratch);
        if (!read_full(s, scratch.get(), piece)) return false;
        left -= piece;
    }
    return true;
}

uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Frame {
    enum Kind : uint8_t { kNone = 0, kData = 1, kMeta = 2, kEnd = 3 };
    uint8_t kind = kNone;
    uint32_t ref_id = 0;
    uint32_t length = 0;
    uint32_t trailer = 4;

    uint64_t total() const { return uint64_t(length) + trailer; }
};

// The next frame header; kind kNone at the end of the stream or for an unknown type.
Frame read_frame_header(IStream* s) {
    unsigned char h[16];
    Frame f;
    if (!read_full(s, reinterpret_cast<char*>(h), sizeof(h))) return f;
    const uint32_t type = uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
    f.kind = type == 0xFF1 ? Frame::kMeta : type == 0xFF2 ? Frame::kData : type == 0xFF4 ? Frame::kEnd : Frame::kNone;
    f.ref_id = be32(h + 4);
    f.length = be32(h + 8);
    return f;
}

// The payload and trailer of a frame read into memory; false on a failed read.
bool read_payload(IStream* s, const Frame& f, std::string& out) {
    out.assign(f.total(), '\0');
    return read_full(s, out.data(), f.total());
}

using MetaMap = std::unordered_map<std::string_view, std::string>;

MetaMap parse_meta(std::string_view payload) {
    static const std::string_view names[] = {"x-zel-storage-class", "x-zel-hash-crc64ecma", "x-zel-object-type", "ETag",
                                             "x-zel-response-code", "Last-Modified",       "x-zel-object-size"};
    constexpr std::string_view blanks = " \t\r\n";
    MetaMap map;
    while (!payload.empty()) {
        const size_t end = payload.find_first_of("\r\n");
        std::string_view line = payload.substr(0, end);
        payload = end == std::string_view::npos ? std::string_view() : payload.substr(end + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto trim = [&](std::string_view t) {
            const size_t a = t.find_first_not_of(blanks);
            if (a == std::string_view::npos) return std::string_view();
            return t.substr(a, t.find_last_not_of(blanks) - a + 1);
        };
        const std::string_view name = trim(line.substr(0, colon));
        for (std::string_view known : names) {
            if (name == known) map.try_emplace(known, keltan::net::http::url_unescape(trim(line.substr(colon + 1))));
        }
    }
    return map;
}

// An optional "-" and leading digits; false when no digit follows.
bool signed_number(std::string_view text, int64_t* out) {
    const bool negative = text.starts_with('-');
    uint64_t n = 0;
    if (!estring_view(negative ? text.substr(1) : text).to_uint64_check(&n)) return false;
    *out = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
    return true;
}

int item_result(int64_t code, bool numeric) {
    if (!numeric) return -EIO;
    if (code >= 200 && code <= 299) return 0;
    if (code < 400 || code > 416) return -EIO;
    switch (code) {
        case 400:
        case 416:
            return -EINVAL;
        case 401:
        case 403:
            return -EACCES;
        case 404:
            return -ENOENT;
        case 409:
            return -EOPNOTSUPP;
        default:
            return -EIO;
    }
}

void fill_item_meta(const MetaMap& m, ObjectHeaderMeta& meta) {
    auto get = [&](std::string_view name) -> std::string_view {
        auto it = m.find(name);
        return it == m.end() ? std::string_view() : std::string_view(it->second);
    };
    meta.type = get("x-zel-object-type");
    meta.etag = get("ETag");
    meta.storage_class = get("x-zel-storage-class");
    meta.mtime = get_lastmodified(get("Last-Modified"));
    uint64_t crc = 0;
    meta.crc64 = estring_view(get("x-zel-hash-crc64ecma")).to_uint64_check(&crc) ? crc : 0;
    int64_t size = 0;
    meta.size = signed_number(get("x-zel-object-size"), &size) ? size : 0;
    meta.flags |= ObjectMeta::kSize | ObjectMeta::kMtime | ObjectMeta::kEtag | ObjectMeta::kType |
                  ObjectHeaderMeta::kStorageClass | ObjectHeaderMeta::kCrc64;
}

int broken_stream(const char* why, uint64_t value) {
    ZLOG_ERROR("broken batch get stream: ` `", why, value);
    errno = EIO;
    return 0;
}

}  // namespace

int ZelClientImpl::batch_get_objects(std::vector<GetObjectParameters>& items) {
    std::string head = "<GetObjectsRequest>", list, tail = "</GetObjectsRequest>";
    for (size_t i = 0; i < items.size(); i++) {
        GetObjectParameters& item = items[i];
        const uint64_t size = iovector_view(item.iov, item.iovcnt).sum();
        if (size == 0) {
            // A range of no bytes would end below its start.
            ZLOG_ERROR("batch get item ` has no buffer", item.key);
            errno = EINVAL;
            return -1;
        }
        list.append("<Object><ObjectName>").append(xml_escape(item.key)).append("</ObjectName><Range>bytes=");
        list.append(std::to_string(static_cast<uint64_t>(item.offset))).append(1, '-');
        list.append(std::to_string(static_cast<uint64_t>(item.offset) + size - 1)).append("</Range><RefId>");
        list.append(std::to_string(i + 1)).append("</RefId></Object>");
    }
    for (auto& item : items) item.result = -1;
    iovec body[3] = {{head.data(), head.size()}, {list.data(), list.size()}, {tail.data(), tail.size()}};
    iovector_view view(body, 3);
    ZelRequest req(this, keltan::net::http::Verb::POST, "/", {{ZEL_PARAM_KEY_BATCH_GET, ""}});
    if (req.header(ZEL_HEADER_KEY_CONTENT_MD5, md5_base64(view)) < 0 ||
        req.header("x-zel-range-behavior", "standard") < 0 ||
        req.header("Content-Length", std::to_string(view.sum())) < 0) {
        return -1;
    }
    req.op().body_writer = Delegate<ssize_t, keltan::net::http::Request*>(&view, &body_writer_cb);
    if (int r = req.send(); r < 0) return r;

    IStream* s = &req.op().resp;
    int good = 0;
    std::string payload;
    for (;;) {
        const Frame f = read_frame_header(s);
        if (f.kind == Frame::kNone) return 0;
        if (f.kind != Frame::kEnd && (f.ref_id == 0 || f.ref_id > items.size())) {
            return broken_stream("ref id", f.ref_id);
        }
        if (f.kind == Frame::kMeta) {
            GetObjectParameters& item = items[f.ref_id - 1];
            if (f.length > kMaxBufferedFrame) return broken_stream("metadata frame length", f.length);
            if (!read_payload(s, f, payload)) return 0;
            const MetaMap m = parse_meta(std::string_view(payload).substr(0, f.length));
            if (auto it = m.find("x-zel-response-code"); it != m.end()) {
                int64_t code = 0;
                const bool numeric = signed_number(it->second, &code);
                item.result = item_result(code, numeric);
                if (item.result != 0) ZLOG_ERROR("Object ` failed with status code `", item.key, numeric ? code : 0);
            }
            if (item.meta && item.result == 0) fill_item_meta(m, *item.meta);
        } else if (f.kind == Frame::kData) {
            GetObjectParameters& item = items[f.ref_id - 1];
            const uint64_t capacity = iovector_view(item.iov, item.iovcnt).sum();
            if (item.result < 0) {
                if (f.length > kMaxBufferedFrame) return broken_stream("error text length", f.length);
                if (!read_payload(s, f, payload)) {
                    ZLOG_ERROR("Data frame mismatch: expected `, got `", f.length, -1);
                    errno = EIO;
                    return -1;
                }
                ZLOG_ERROR("reading object ` failed with result ` msg `", item.key, item.result,
                           std::string_view(payload).substr(0, f.length));
            } else if (f.length <= capacity) {
                // The buffers cut after `length` bytes.
                std::vector<iovec> cut;
                uint64_t placed = 0;
                for (int i = 0; i < item.iovcnt && placed < f.length; i++) {
                    const uint64_t take = std::min<uint64_t>(item.iov[i].iov_len, f.length - placed);
                    cut.push_back({item.iov[i].iov_base, take});
                    placed += take;
                }
                const ssize_t r = cut.empty() ? 0 : s->readv(cut.data(), static_cast<int>(cut.size()));
                if (r < 0 || static_cast<uint64_t>(r) != f.length) {
                    ZLOG_ERROR("Data frame mismatch: expected `, got `", f.length, r);
                    if (r >= 0) errno = EIO;
                    return -1;
                }
                if (!discard(s, f.trailer)) {
                    ZLOG_ERROR("Failed to skip data frame tail");
                    errno = EIO;
                    return -1;
                }
                item.result = static_cast<int>(r);
                good++;
            } else {
                ZLOG_ERROR("Skip object ` data frame expected `, got `, result `", item.key, capacity, f.length,
                           item.result);
                if (!discard(s, f.total())) {
                    ZLOG_ERROR("Failed to skip data frame");
                    errno = EIO;
                    return -1;
                }
            }
        } else {
            if (f.length > kMaxBufferedFrame) return broken_stream("end frame length", f.length);
            uint32_t requested = 0, succeeded = 0, status = 0;
            if (f.total() > 11 && read_payload(s, f, payload)) {
                const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
                requested = be32(p), succeeded = be32(p + 4), status = be32(p + 8);
            }
            ZLOG_DEBUG("End frame status code ` request cnt ` success cnt `", status, requested, succeeded);
            if (succeeded == static_cast<uint32_t>(good)) return good;
            ZLOG_ERROR("Mismatch between read good cnt ` and success cnt `", good, succeeded);
            errno = EIO;
            return -1;
        }
    }
}

}  // namespace keltan::objstore_from_keltan
