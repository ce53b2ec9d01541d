#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "keltan/common/ordered_span.h"

namespace keltan::objstore_from_keltan {

// Appends the pairs as "k=v" (a bare "k" for an empty value) joined by "&",
// after `first_separator` unless it is 0.
void append_query(std::string& out, const keltan::ordered_string_kv& params, char first_separator);

// The URL of one request: scheme, the bucket as the first label of the
// endpoint host, and the escaped key ("/" escaped too). Built on the stack.
class ZelUrl {
public:
    ZelUrl(std::string_view host, std::string_view bucket, std::string_view key, bool plain_http);

    // Appends "?k=v&k2..." (a value only when not empty; pairs as given,
    // escaped by the caller); the whole URL.
    std::string_view append_params(const keltan::ordered_string_kv& params);

    // The unescaped object key.
    std::string_view key() const {
        return raw_key_.empty() ? std::string_view(url_).substr(key_offset_, key_length_)
                                : std::string_view(raw_key_);
    }
    std::string_view url() const { return url_; }
    // The key as the URL carries it, escaped.
    std::string_view escaped_key() const { return std::string_view(url_).substr(key_offset_, key_length_); }
    // The URL's parts do not fit the 16-bit lengths that describe them (a
    // key far too long): such a request must not be sent.
    bool too_long() const { return too_long_; }

private:
    std::string url_;
    std::string raw_key_;  // kept only when escaping changed the key
    uint64_t base_length_ = 0;
    uint16_t scheme_length_ = 0;
    uint16_t bucket_length_ = 0;
    uint16_t key_offset_ = 0;
    uint16_t key_length_ = 0;
    bool too_long_ = false;
};

}  // namespace keltan::objstore_from_keltan
