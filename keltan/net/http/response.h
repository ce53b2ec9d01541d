#pragma once
#include <cstdint>
#include <string_view>

#include "keltan/net/http/message.h"

namespace keltan::net::http {

class Response : public Message {
public:
    explicit Response(char* buf = nullptr, uint16_t capacity = 0, bool buf_ownership = false)
        : Message(buf, capacity, buf_ownership) {}

    // Writes the status line; an empty reason takes the registered phrase.
    int set_result(uint16_t code, std::string_view reason = {});

    int parse_start_line(Parser& parser) override { return parse_status_line(parser); }
    int parse_status_line(Parser& parser);

    uint16_t status_code() const { return status_code_; }
    void set_status_code(uint16_t code) { status_code_ = code; }
    std::string_view reason() const { return {buf_ + reason_offset_, reason_length_}; }

private:
    uint16_t reason_offset_ = 0;
    uint16_t reason_length_ = 0;
    uint16_t status_code_ = 0;
};

}  // namespace keltan::net::http
