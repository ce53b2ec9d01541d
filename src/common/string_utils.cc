#include <cctype>

#include "src/common/utils.h"

bool is_white_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim_string_view(std::string_view text, const std::function<bool(char)>& pred) {
    size_t begin = 0;
    while (begin < text.size() && pred(text[begin])) ++begin;
    size_t end = text.size();
    while (end > begin && pred(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string log_excerpt(std::string_view text, size_t max) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text.substr(0, max)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out += c;
        } else {
            out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
        }
    }
    if (text.size() > max) out += "...";
    return out;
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
    pieces.push_back(text.substr(from));
    return pieces;
}
