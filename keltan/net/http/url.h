#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "keltan/net/http/rstring_view.h"

namespace keltan::net::http {

// The parts of an absolute or relative URL that an HTTP client needs, as
// spans into the caller's text: the caller keeps the text alive and unchanged
// while the URL is used. Nothing is allocated unless the target needs a
// leading "/".
class URL {
public:
    // Longest text the 16-bit spans can describe, with room for the "/" that
    // fix_target may add to a target that spans the whole text.
    static constexpr size_t kMaxTextSize = 65534;

    URL() = default;
    explicit URL(std::string_view text) { from_string(text); }
    URL(const URL&) = delete;
    URL& operator=(const URL&) = delete;
    ~URL();

    void from_string(std::string_view text);

    bool secure() const { return secure_; }
    uint16_t port() const { return port_; }
    std::string_view host() const { return host_.view(text_); }
    std::string_view host_port() const { return host_port_.view(text_); }
    std::string_view target() const { return target_.view(target_base()); }
    std::string_view path() const { return path_.view(target_base()); }
    std::string_view query() const { return query_.view(text_); }
    std::string_view user() const { return user_.view(text_); }
    std::string_view password() const { return password_.view(text_); }

private:
    void clear();
    void parse(std::string_view text);
    void parse_port_and_rest(std::string_view text, size_t colon);
    void parse_path(std::string_view text, size_t pos);
    void fix_target();
    const char* target_base() const { return target_buf_ ? target_buf_ : text_; }

    const char* text_ = nullptr;
    rstring16 host_;
    rstring16 host_port_;
    rstring16 path_;
    rstring16 query_;
    rstring16 target_;
    rstring16 user_;
    rstring16 password_;
    uint16_t port_ = 0;
    bool secure_ = false;
    char* target_buf_ = nullptr;
};

// Percent-encoding for URLs: unreserved bytes stay, "/" stays unless
// escape_slash, every other byte becomes "%" and two upper-case hex digits.
std::string url_escape(std::string_view text, bool escape_slash);

// Percent-decoding; "+" becomes a blank. A "%" that is not followed by two
// hexadecimal digits is kept as text, so a broken escape never yields a byte
// the text did not carry.
std::string url_unescape(std::string_view text);

}  // namespace keltan::net::http
