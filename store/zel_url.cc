/*
 * Builds the URL of one request in a single string and notes where the escaped key lies in it, so
 * that the key can be read as a view. Query pairs go behind the key, which leaves those offsets
 * valid.
 */
#include "store/zel_url.h"

#include <limits>

#include "keltan/net/http/url.h"

namespace keltan::objstore_from_keltan {

ZelUrl::ZelUrl(std::string_view host, std::string_view bucket, std::string_view key, bool plain_http) {
    if (key.starts_with('/')) key.remove_prefix(1);
    const std::string escaped = keltan::net::http::url_escape(key, true);
    const std::string_view scheme = plain_http ? "http://" : "https://";
    url_.reserve(scheme.size() + bucket.size() + 1 + host.size() + 1 + escaped.size());
    url_.append(scheme).append(bucket).append(1, '.').append(host).append(1, '/').append(escaped);
    base_length_ = url_.size();
    const size_t key_offset = scheme.size() + bucket.size() + host.size() + 2;
    constexpr size_t kMax = std::numeric_limits<uint16_t>::max();
    too_long_ = bucket.size() > kMax || key_offset > kMax || escaped.size() > kMax;
    // Escaping only lengthens a key, so an equal size means it is unchanged. When the URL is too
    // long the offsets below become 0, and key() needs this copy.
    if (escaped.size() > key.size() || too_long_) raw_key_ = key;
    scheme_length_ = static_cast<uint16_t>(scheme.size());
    bucket_length_ = static_cast<uint16_t>(too_long_ ? 0 : bucket.size());
    key_offset_ = static_cast<uint16_t>(too_long_ ? 0 : key_offset);
    key_length_ = static_cast<uint16_t>(too_long_ ? 0 : escaped.size());
}

void append_query(std::string& out, const keltan::ordered_string_kv& params, char first_separator) {
    char sep = first_separator;
    for (const auto& [k, v] : params) {
        if (sep) out.append(1, sep);
        out.append(k);
        if (!v.empty()) out.append(1, '=').append(v);
        sep = '&';
    }
}

// Growing url_ may move its buffer: a view taken from it before this call must not be used
// afterwards.
std::string_view ZelUrl::append_params(const keltan::ordered_string_kv& params) {
    append_query(url_, params, '?');
    return url_;
}

}  // namespace keltan::objstore_from_keltan
