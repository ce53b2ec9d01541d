#include "keltan/net/http/status_reason.h"

namespace keltan::net::http {
namespace {

constexpr std::string_view kReasons[] = {
    // 1xx
    "Continue", "Switching Protocols", "Processing", "Early Hints",
    // 2xx
    "OK", "Created", "Accepted", "Non-Authoritative Information", "No Content", "Reset Content",
    "Partial Content", "Multi-Status", "Already Reported",
    // 3xx
    "Multiple Choices", "Moved Permanently", "Found", "See Other", "Not Modified", "Use Proxy", "",
    "Temporary Redirect", "Permanent Redirect",
    // 4xx
    "Bad Request", "Unauthorized", "Payment Required", "Forbidden", "Not Found", "Method Not Allowed",
    "Not Acceptable", "Proxy Authentication Required", "Request Timeout", "Conflict", "Gone",
    "Length Required", "Precondition Failed", "Content Too Large", "URI Too Long", "Unsupported Media Type",
    "Range Not Satisfiable", "Expectation Failed", "I'm a teapot", "", "", "Misdirected Request",
    "Unprocessable Content", "Locked", "Failed Dependency", "Too Early", "Upgrade Required", "",
    "Precondition Required", "Too Many Requests", "", "Request Header Fields Too Large",
    // 5xx
    "Internal Server Error", "Not Implemented", "Bad Gateway", "Service Unavailable", "Gateway Timeout",
    "HTTP Version Not Supported", "Variant Also Negotiates", "Insufficient Storage", "Loop Detected", "",
    "Not Extended", "Network Authentication Required"};

// Where each class (1xx to 5xx) starts in kReasons, and where the table ends.
constexpr int kClassStart[] = {0, 4, 13, 22, 54, 66};
static_assert(sizeof(kReasons) / sizeof(kReasons[0]) == kClassStart[5]);

}  // namespace

std::string_view obsolete_reason(int code) {
    int status_class = code / 100;
    if (code < 100 || status_class > 5) return {};
    int index = kClassStart[status_class - 1] + code % 100;
    return index < kClassStart[status_class] ? kReasons[index] : std::string_view();
}

}  // namespace keltan::net::http
