#include "keltan/net/http/url.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "keltan/common/alog.h"

namespace keltan::net::http {
namespace {

bool is_c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A port number read the way strtol reads one (leading white space and a
// sign accepted, saturating on overflow), over a text without a terminator.
struct PortText {
    bool found = false;
    long value = 0;
    size_t consumed = 0;
};

PortText read_port(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    size_t first_digit = i;
    unsigned long magnitude = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned d = text[i] - '0';
        if (magnitude > (ULONG_MAX - d) / 10) saturated = true;
        if (!saturated) magnitude = magnitude * 10 + d;
    }
    PortText port;
    if (i == first_digit) return port;
    port.found = true;
    port.consumed = i;
    if (negative) {
        port.value = saturated || magnitude > static_cast<unsigned long>(LONG_MAX) + 1
                         ? LONG_MIN
                         : static_cast<long>(0 - magnitude);
    } else {
        port.value = saturated || magnitude > LONG_MAX ? LONG_MAX : static_cast<long>(magnitude);
    }
    return port;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

URL::~URL() {
    free(target_buf_);
}

void URL::clear() {
    free(target_buf_);
    target_buf_ = nullptr;
    host_ = host_port_ = path_ = query_ = target_ = user_ = password_ = {};
    port_ = 0;
    secure_ = false;
}

void URL::from_string(std::string_view text) {
    clear();
    text_ = text.data();
    if (text.size() > kMaxTextSize) {
        LOG_ERROR("URL text too long: ", text.size());
        text = text.substr(0, 0);
    }
    parse(text);
    fix_target();
    // The password is masked: proxy URLs carry credentials, and log files
    // are read by more people than the credentials' owner.
    bool masked = password_.length > 0;
    std::string_view mask = masked ? "***" : "";
    LOG_DEBUG("[url=", text.substr(0, masked ? password_.offset : text.size()), mask,
              text.substr(masked ? password_.end() : text.size()), "]");
}

void URL::parse(std::string_view text) {
    secure_ = text.starts_with("https://");
    port_ = secure_ ? 443 : 80;
    text = text.substr(0, text.find('#'));
    size_t scheme_end = text.find("://");
    size_t pos = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;

    size_t at = text.find('@', pos);
    if (at != std::string_view::npos && text.find('/', pos) > at) {
        size_t colon = text.find(':', pos);
        if (colon < at) {
            user_ = make_rstring16(pos, colon - pos);
            password_ = make_rstring16(colon + 1, at - colon - 1);
        } else {
            user_ = make_rstring16(pos, at - pos);
            password_ = make_rstring16(at, 0);
        }
        pos = at + 1;
    }

    size_t host_end = text.find_first_of(":/?", pos);
    if (host_end == std::string_view::npos) host_end = text.size();
    host_ = host_port_ = make_rstring16(pos, host_end - pos);
    if (host_end == text.size()) {
        path_ = target_ = make_rstring16(text.size(), 0);
    } else if (text[host_end] == ':') {
        parse_port_and_rest(text, host_end);
    } else {
        parse_path(text, host_end);
    }
}

void URL::parse_port_and_rest(std::string_view text, size_t colon) {
    PortText port = read_port(text.substr(colon + 1));
    if (port.found) {
        uint16_t scheme_default = port_;
        port_ = static_cast<uint16_t>(port.value);
        if (port_ != scheme_default) host_port_.length += 1 + port.consumed;
    }
    parse_path(text, colon + 1 + port.consumed);
}

void URL::parse_path(std::string_view text, size_t pos) {
    if (pos == text.size()) {
        path_ = target_ = make_rstring16(pos, 0);
        return;
    }
    size_t question = text.find('?', pos);
    target_ = make_rstring16(pos, text.size() - pos);
    if (question == std::string_view::npos) {
        path_ = target_;
    } else {
        path_ = make_rstring16(pos, question - pos);
        query_ = make_rstring16(question + 1, text.size() - question - 1);
    }
}

void URL::fix_target() {
    std::string_view target = this->target();
    if (!target.empty() && target[0] == '/') return;
    target_buf_ = static_cast<char*>(malloc(target.size() + 2));
    *put_text(put_text(target_buf_, "/"), target) = '\0';
    target_ = make_rstring16(0, target.size() + 1);
    path_ = make_rstring16(0, path_.length + 1);
}

std::string url_escape(std::string_view text, bool escape_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        if (is_unreserved(c) || (c == '/' && !escape_slash)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string url_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c == '+' ? ' ' : c;
        }
    }
    return out;
}

}  // namespace keltan::net::http
