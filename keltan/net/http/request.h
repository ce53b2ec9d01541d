#pragma once
#include <cstdint>
#include <string_view>

#include "keltan/net/http/message.h"
#include "keltan/net/http/url.h"

namespace keltan::net::http {

// A request: the request line, then a header text that always begins with
// the Host line, which a redirect rewrites in place.
class Request : public Message {
public:
    Request(char* buf, uint16_t capacity, Verb verb, std::string_view url, bool enable_proxy = false);
    // An empty request, to receive one into.
    Request(char* buf, uint16_t capacity) : Message(buf, capacity) {}

    using Message::reset;
    int reset(Verb verb, std::string_view url, bool enable_proxy = false);
    int redirect(Verb verb, std::string_view location, bool enable_proxy = false);

    int parse_start_line(Parser& parser) override { return parse_request_line(parser); }
    int parse_request_line(Parser& parser);

    std::string_view target() const { return {buf_ + target_offset_, target_length_}; }
    uint16_t port() const { return port_; }
    bool secure() const { return secure_; }

private:
    void make_request_line(Verb verb, const URL& url, bool enable_proxy);
    void make_empty();

    uint16_t target_offset_ = 0;
    uint16_t target_length_ = 0;
    uint16_t port_ = 80;
    bool secure_ = false;
};

}  // namespace keltan::net::http
