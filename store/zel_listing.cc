#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_set>

#include "keltan/net/http/url.h"
#include "src/common/fault_injector.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"
#include "store/answer_values.h"
#include "store/zel_request.h"

namespace keltan::objstore_from_keltan {
namespace {

using keltan::SimpleDOM::Node;
using keltan::net::http::url_escape;

constexpr int kMaxKeysLimit = 1000;

// A page that cannot be read fails the listing: the request failed, not
// what the caller asked.
int broken_page(std::string_view message) {
    ZLOG_ERROR("`", message);
    errno = EIO;
    return -1;
}

// Logs an entry of a listing of `prefix` left out, and why.
void left_out(std::string_view prefix, const char* kind, std::string_view key, std::string_view why) {
    ZLOG_WARN("listing of prefix `: left out ` `, `", escape_control_chars(prefix), kind, escape_control_chars(key),
              why);
}

// What one page may not list. Each entry a page lists must lie under the
// prefix asked for, hold no NUL and come once; anything else is no key of
// that listing, and is left out.
class PageCheck {
public:
    explicit PageCheck(std::string_view prefix) : prefix_(prefix) {}

    // Whether the entry may be handed on; a WARN names one that may not.
    bool admits(std::string_view key, bool is_prefix) {
        const char* why = nullptr;
        if (!key.starts_with(prefix_)) {
            why = "which lies outside it";
        } else if (key.find('\0') != std::string_view::npos) {
            why = "which holds a NUL";
        } else if (!(is_prefix ? prefixes_ : keys_).insert(key).second) {
            why = "listed twice";
        }
        if (why) left_out(prefix_, is_prefix ? "prefix" : "key", key, why);
        return !why;
    }

private:
    std::string_view prefix_;
    std::unordered_set<std::string_view> keys_, prefixes_;
};

// One page: the request with its query, the walk, and the next position.
int list_page(ZelClientImpl* client, std::string_view prefix, std::span<const ZelRequest::KV> query,
              ListObjectsDelegate delegate, std::string* marker, std::string_view next_marker_name) {
    ZelRequest req(client, keltan::net::http::Verb::GET, "", query);
    if (req.send() < 0) return -1;
    const Node root = get_xml_node(req.op());
    if (!root) return broken_page("failed to parse xml resp_body");
    const Node result = root["ListBucketResult"];
    if (!result) return broken_page("unexpected empty response");
    if (int r = ZelClientImpl::walk_list_results(result, prefix, delegate); r < 0) return r;
    const std::string_view next = result.get(estring_view(next_marker_name)).value();
    // A page that says more follow but not where: ending here would pass a
    // part of the listing off as all of it.
    if (next.empty() && result.get("IsTruncated").value() == "true") {
        return broken_page("listing of prefix " + escape_control_chars(prefix) +
                           " is truncated but names no " + std::string(next_marker_name));
    }
    if (marker) marker->assign(next);
    return 0;
}

}  // namespace

int ZelClientImpl::walk_list_results(const Node& result, std::string_view prefix, ListObjectsDelegate delegate) {
    if (!result) return 0;
    PageCheck check(prefix);
    for (Node entry = result["Contents"]; entry; entry = entry.next_same_key()) {
        const Node key = entry["Key"], size = entry["Size"], modified = entry["LastModified"], etag = entry["ETag"];
        Node type = entry["Type"];
        ZELFS_FAULT_POINT(FI_Zel_Missing_Object_Type, [&] { type = Node(); });
        if (!key || !size || !modified || !etag) return broken_page("unexpected response: missing required fields");
        if (!check.admits(key.value(), false)) continue;
        ListObjectsCBParameters p;
        if (!read_object_size(size.value(), &p.size)) {
            left_out(prefix, "key", key.value(),
                     "listed with size " + escape_control_chars(size.value()) + ", no size of 0 to 2^50 bytes");
            continue;
        }
        p.key = key.value();
        p.etag = etag.value();
        p.type = type.value();
        p.mtime = get_list_lastmodified(modified.value());
        if (delegate) {
            if (int r = delegate(p); r < 0) return r;
        }
    }
    for (Node entry = result["CommonPrefixes"]; entry; entry = entry.next_same_key()) {
        const Node common = entry["Prefix"];
        if (!common) return broken_page("unexpected response: missing required fields");
        if (!check.admits(common.value(), true)) continue;
        ListObjectsCBParameters p;
        p.key = common.value();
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
    return list_page(this, prefix, {query, n}, delegate, marker, "NextMarker");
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
    return list_page(this, prefix, {query, n}, delegate, token, "NextContinuationToken");
}

int ZelClientImpl::list_objects(std::string_view prefix, ListObjectsDelegate delegate, ListObjectsParameters params,
                                std::string* marker) {
    std::string position = marker ? *marker : std::string();
    const int max_keys = params.max_keys ? params.max_keys : options_.max_list_ret_count;
    // Where this call listed from: a page that names one of them again would
    // lead round the same pages for ever.
    std::unordered_set<std::string> visited;
    do {
        const std::string asked = *visited.insert(position).first;
        const int r = params.version == 2
                          ? do_list_objects_v2(bucket_, prefix, delegate, params.delimiter, max_keys, &position,
                                               params.start_after)
                          : do_list_objects_v1(bucket_, prefix, delegate, params.delimiter, max_keys, &position);
        if (r < 0) return r;
        if (!position.empty() && visited.contains(position)) {
            ZLOG_ERROR("listing of prefix ` does not advance: the page after ` names ` again",
                       escape_control_chars(prefix), escape_control_chars(asked), escape_control_chars(position));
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
