/*
 * Classifies bytes and escapes, trims or splits text without decoding it; the trimmed text and the
 * split pieces are views into the caller's buffer, which must outlive them.
 */
#include <cctype>

#include "src/common/utils.h"

bool is_white_space(char c) {
    // std::isspace is undefined for negative values other than EOF, which a plain char from 0x80
    // up can be.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_control_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

std::string escape_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!is_control_char(c)) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(c);
            out += "\\x";
            // Two digits, high nibble first: byte 0x1b becomes \x1b.
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

std::string_view trim_string_view(std::string_view text, const std::function<bool(char)>& pred) {
    size_t begin = 0;
    while (begin < text.size() && pred(text[begin])) ++begin;
    size_t end = text.size();
    while (end > begin && pred(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_string(std::string_view text, std::string_view delimiter) {
    std::vector<std::string_view> pieces;
    if (delimiter.empty()) {
        if (!text.empty()) pieces.push_back(text);
        return pieces;
    }
    size_t from = 0;
    for (size_t at; (at = text.find(delimiter, from)) != std::string_view::npos; from = at + delimiter.size())
        pieces.push_back(text.substr(from, at - from));
    // The tail is added even when empty: "a,,b," split at "," gives "a", "", "b", "", and an empty
    // text gives one empty piece.
    pieces.push_back(text.substr(from));
    return pieces;
}
