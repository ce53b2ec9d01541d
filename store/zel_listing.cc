#include <cerrno>
#include <ctime>
#include <string>

#include "keltan/net/http/url.h"
#include "src/common/fault_injector.h"
#include "src/common/zelfs_log.h"
#include "store/zel_request.h"

namespace keltan::objstore_from_keltan {
namespace {

using keltan::SimpleDOM::Node;
using keltan::net::http::url_escape;

constexpr int kMaxKeysLimit = 1000;

// A Size text: empty is 0, "-n" is -n, else its leading digits (0 without).
int64_t list_size(estring_view text) {
    uint64_t n = 0;
    if (text.starts_with('-')) {
        return estring_view(text.substr(1)).to_uint64_check(&n) ? -static_cast<int64_t>(n) : 0;
    }
    return text.to_uint64_check(&n) ? static_cast<int64_t>(n) : 0;
}

int missing_fields() {
    ZLOG_ERROR("unexpected response: missing required fields");
    errno = EINVAL;
    return -1;
}

// One page: the request with its query, the walk, and the next position.
int list_page(ZelClientImpl* client, std::span<const ZelRequest::KV> query, ListObjectsDelegate delegate,
              std::string* marker, std::string_view next_marker_name) {
    ZelRequest req(client, keltan::net::http::Verb::GET, "", query);
    if (req.send() < 0) return -1;
    const Node root = get_xml_node(req.op());
    if (!root) {
        ZLOG_ERROR("failed to parse xml resp_body");
        errno = EINVAL;
        return -1;
    }
    const Node result = root["ListBucketResult"];
    if (!result) {
        ZLOG_ERROR("unexpected empty response");
        errno = EINVAL;
        return -1;
    }
    if (int r = ZelClientImpl::walk_list_results(result, delegate); r < 0) return r;
    if (marker) marker->assign(result.get(estring_view(next_marker_name)).value());
    return 0;
}

}  // namespace

int ZelClientImpl::walk_list_results(const Node& result, ListObjectsDelegate delegate) {
    if (!result) return 0;
    for (Node entry = result["Contents"]; entry; entry = entry.next_same_key()) {
        const Node key = entry["Key"], size = entry["Size"], modified = entry["LastModified"], etag = entry["ETag"];
        Node type = entry["Type"];
        ZELFS_FAULT_POINT(FI_Zel_Missing_Object_Type, [&] { type = Node(); });
        if (!key || !size || !modified || !etag) return missing_fields();
        ListObjectsCBParameters p;
        p.key = key.value();
        p.etag = etag.value();
        p.type = type.value();
        p.size = list_size(size.value());
        p.mtime = get_list_lastmodified(modified.value());
        if (delegate) {
            if (int r = delegate(p); r < 0) return r;
        }
    }
    for (Node entry = result["CommonPrefixes"]; entry; entry = entry.next_same_key()) {
        const Node prefix = entry["Prefix"];
        if (!prefix) return missing_fields();
        ListObjectsCBParameters p;
        p.key = prefix.value();
        p.is_common_prefix = true;
        if (delegate) {
            if (int r = delegate(p); r < 0) return r;
        }
    }
    return 0;
}

int ZelClientImpl::do_list_objects_v1(std::string_view, std::string_view prefix, ListObjectsDelegate delegate,
                                      bool delimiter, int max_keys, std::string* marker) {
    if (max_keys < 1 || max_keys > kMaxKeysLimit) max_keys = options_.max_list_ret_count;
    const std::string escaped_prefix = url_escape(prefix, true);
    const std::string escaped_marker = marker ? url_escape(*marker, true) : std::string();
    const std::string keys = std::to_string(max_keys);
    ZelRequest::KV query[4] = {{"max-keys", keys}, {"prefix", escaped_prefix}};
    size_t n = 2;
    if (delimiter) query[n++] = {"delimiter", "%2F"};
    if (!escaped_marker.empty()) query[n++] = {"marker", escaped_marker};
    return list_page(this, {query, n}, delegate, marker, "NextMarker");
}

int ZelClientImpl::do_list_objects_v2(std::string_view, std::string_view prefix, ListObjectsDelegate delegate,
                                      bool delimiter, int max_keys, std::string* token,
                                      std::string_view start_after) {
    if (max_keys < 1 || max_keys > kMaxKeysLimit) max_keys = options_.max_list_ret_count;
    const std::string escaped_prefix = url_escape(prefix, true);
    const std::string escaped_token = token ? url_escape(*token, true) : std::string();
    const std::string escaped_start = url_escape(start_after, true);
    const std::string keys = std::to_string(max_keys);
    // Room for five keys: with a delimiter and a token, start-after is left out.
    constexpr size_t kRoom = 5;
    ZelRequest::KV query[kRoom] = {{"list-type", "2"}, {"max-keys", keys}, {"prefix", escaped_prefix}};
    size_t n = 3;
    if (delimiter) query[n++] = {"delimiter", "%2F"};
    if (!escaped_token.empty()) query[n++] = {"continuation-token", escaped_token};
    if (!escaped_start.empty() && n < kRoom) query[n++] = {"start-after", escaped_start};
    return list_page(this, {query, n}, delegate, token, "NextContinuationToken");
}

int ZelClientImpl::list_objects(std::string_view prefix, ListObjectsDelegate delegate, ListObjectsParameters params,
                                std::string* marker) {
    std::string position = marker ? *marker : std::string();
    const int max_keys = params.max_keys ? params.max_keys : options_.max_list_ret_count;
    do {
        const std::string asked = position;
        const int r = params.version == 2
                          ? do_list_objects_v2(bucket_, prefix, delegate, params.delimiter, max_keys, &position,
                                               params.start_after)
                          : do_list_objects_v1(bucket_, prefix, delegate, params.delimiter, max_keys, &position);
        if (r < 0) return r;
        // A page that names the position it was asked from would be asked for again and again.
        if (!position.empty() && position == asked) {
            ZLOG_ERROR("listing of prefix ` does not advance: the page after ` names ` again", prefix, asked, asked);
            errno = EIO;
            return -1;
        }
        if (marker) {
            *marker = std::move(position);
            return 0;
        }
    } while (!position.empty());
    return 0;
}

}  // namespace keltan::objstore_from_keltan
