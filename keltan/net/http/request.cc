#include "keltan/net/http/request.h"

#include <cerrno>
#include <string>

#include "keltan/common/alog.h"

namespace keltan::net::http {
namespace {

constexpr std::string_view kVersionEnd = " HTTP/1.1\r\n";
// Beyond the verb, a blank and the target, the request line must leave this
// much of the buffer for its end and the start of the headers.
constexpr size_t kLineReserve = 20;

std::string_view scheme(const URL& url) {
    return url.secure() ? "https://" : "http://";
}

// The request target: the whole URL in proxy form, else path and query.
size_t target_size(const URL& url, bool enable_proxy) {
    size_t size = url.target().size();
    if (enable_proxy) size += scheme(url).size() + url.host_port().size();
    return size;
}

}  // namespace

Request::Request(char* buf, uint16_t capacity, Verb verb, std::string_view url, bool enable_proxy)
    : Message(buf, capacity) {
    if (reset(verb, url, enable_proxy) < 0) make_empty();
}

// No start line and no room for headers: every insert and send then fails.
void Request::make_empty() {
    buf_size_ = 0;
    headers.reset(buf_, 0);
}

int Request::reset(Verb verb, std::string_view url, bool enable_proxy) {
    URL u(url);
    if (verb_text(verb).size() + 1 + target_size(u, enable_proxy) + kLineReserve >= buf_capacity_) {
        LOG_ERROR_RETURN(ENOBUFS, -1, "out of buffer");
    }
    LOG_DEBUG("request reset ", NamedValue("u.host()", u.host()), NamedValue("enable_proxy", enable_proxy));
    Message::reset();
    make_request_line(verb, u, enable_proxy);
    reset_headers(buf_size_);
    if (headers.insert("Host", u.host_port()) < 0) {
        make_empty();
        errno = ENOBUFS;
        return -1;
    }
    return 0;
}

void Request::make_request_line(Verb verb, const URL& url, bool enable_proxy) {
    secure_ = url.secure();
    port_ = url.port();
    verb_ = verb;
    char* p = put_text(buf_, verb_text(verb));
    *p++ = ' ';
    char* target = p;
    if (enable_proxy) p = put_text(put_text(p, scheme(url)), url.host_port());
    p = put_text(p, url.target());
    target_offset_ = target - buf_;
    target_length_ = p - target;
    p = put_text(p, kVersionEnd);
    buf_size_ = p - buf_;
}

int Request::redirect(Verb verb, std::string_view location, bool enable_proxy) {
    std::string absolute;
    if (location.starts_with("http://") || location.starts_with("https://")) {
        absolute = location;
    } else {
        absolute.append(secure_ ? "https://" : "http://").append(headers.get_value("Host")).append(location);
    }
    URL u(absolute);
    int delta =
        static_cast<int>(verb_text(verb).size() + 1 + target_size(u, enable_proxy) + kVersionEnd.size()) -
        buf_size_;
    LOG_DEBUG("redirect ", NamedValue("delta", delta));
    if (headers.reset_host(delta, u.host_port()) < 0)
        LOG_ERROR_RETURN(ENOBUFS, -1, "failed to move header data");
    make_request_line(verb, u, enable_proxy);
    return 0;
}

int Request::parse_request_line(Parser& parser) {
    Verb verb = string_to_verb(parser.take_until(' '));
    if (verb == Verb::UNKNOWN) LOG_ERROR_RETURN(0, -1, "invalid http method");
    verb_ = verb;
    parser.skip(" ");
    std::string_view target = parser.take_until(' ');
    target_offset_ = parser.offset(target);
    target_length_ = target.size();
    parser.skip(" ");
    if (parse_version(parser, '\r') < 0) return -1;
    parser.end_line();
    return 0;
}

}  // namespace keltan::net::http
