#include "keltan/net/http/response.h"

#include "keltan/common/alog.h"
#include "keltan/net/http/digits.h"
#include "keltan/net/http/status_reason.h"

namespace keltan::net::http {

int Response::set_result(uint16_t code, std::string_view reason) {
    char* p = put_text(buf_, "HTTP/1.1 ");
    buf_append(p, code);
    *p++ = ' ';
    if (reason.empty()) reason = obsolete_reason(code);
    reason_offset_ = p - buf_;
    reason_length_ = reason.size();
    p = put_text(put_text(p, reason), "\r\n");
    status_code_ = code;
    buf_size_ = p - buf_;
    reset_headers(buf_size_);
    return 0;
}

int Response::parse_status_line(Parser& parser) {
    if (parse_version(parser, ' ') < 0) return -1;
    parser.skip(" ");
    uint64_t code = 0;
    size_t digits = 0;
    read_decimal(std::string_view(parser.pos, parser.end - parser.pos), &code, &digits);
    if (code < 1 || code > 999) LOG_ERROR_RETURN(0, -1, "invalid status code ", code);
    status_code_ = code;
    parser.pos += digits;
    parser.skip(" ");
    std::string_view reason = parser.take_until('\r');
    reason_offset_ = parser.offset(reason);
    reason_length_ = reason.size();
    parser.end_line();
    return 0;
}

}  // namespace keltan::net::http
