/*
 * Converts addresses between text, the IPv4-mapped internal form and kernel socket structures.
 * Parsing first cuts off the port with parse_port, which narrows the view, and then hands the
 * remaining host text to inet_pton; text that is no address ends as the unset address rather than
 * as an error code. Logging runs the other way, with socket structures first turned into an
 * endpoint and then into text.
 */
#include "keltan/net/addr.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include "keltan/common/alog.h"

namespace keltan::net {

namespace {

// The longest text worth handing to the converters: a full IPv6 address with
// an embedded IPv4 one has 45 characters, which is refused as well.
constexpr size_t kMaxAddressText = 44;

// Leaves `out` unchanged when the text is too long to be an address.
void parse_address(std::string_view text, IPAddr& out) {
    if (text.size() > kMaxAddressText) return;
    // The view need not end in a NUL, which inet_pton requires, hence the bounded copy.
    char buf[kMaxAddressText + 1];
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    in_addr v4;
    if (inet_pton(AF_INET6, buf, &out.addr) == 1) return;
    if (inet_pton(AF_INET, buf, &v4) == 1) {
        out = IPAddr(v4);
        return;
    }
    out = IPAddr();
}

}  // namespace

IPAddr::IPAddr(std::string_view text) : IPAddr() {
    parse_address(text, *this);
}

std::string IPAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN];
    in_addr v4 = to_v4();
    const char* s =
        is_ipv4() ? inet_ntop(AF_INET, &v4, buf, sizeof(buf)) : inet_ntop(AF_INET6, &addr, buf, sizeof(buf));
    return s ? s : "";
}

std::string EndPoint::to_string() const {
    // Brackets keep the colons of an IPv6 address apart from the one before the port.
    std::string s = addr.is_ipv4() ? addr.to_string() : "[" + addr.to_string() + "]";
    return s + ":" + std::to_string(port);
}

int parse_port(estring_view& text) {
    if (text.empty()) return -1;
    const size_t colon = text.rfind(':');
    if (colon == estring_view::npos) return -1;
    uint32_t port = 0;
    size_t i = colon + 1;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
    // Stop as soon as the value leaves the port range, so that a long run of
    // digits can neither overflow nor wrap into a valid-looking port.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        port = port * 10 + (text[i] - '0');
        // 65536 is refused at its fifth digit, when 6553 * 10 + 6 passes the limit.
        if (port > 65535) return -1;
    }
    // For "[::1]:80" the colon is at index 5, so 3 characters from index 1 give "::1".
    if (colon > 2 && text[0] == '[') {
        text = text.substr(1, colon - 2);
    } else {
        text = text.substr(0, colon);
    }
    return static_cast<int>(port);
}

EndPoint EndPoint::parse(estring_view text, uint16_t default_port) {
    if (text.empty()) return EndPoint();
    const int port = parse_port(text);
    IPAddr addr(text);
    if (addr.is_unset()) return EndPoint();
    return EndPoint(addr, port < 0 ? default_port : static_cast<uint16_t>(port));
}

EndPoint::EndPoint(const char* text) {
    estring_view view(text ? text : "");
    if (view.empty()) return;
    const int p = parse_port(view);
    if (p < 0) return;
    port = static_cast<uint16_t>(p);
    addr = IPAddr(std::string_view(view));
}

int parse_address_list(estring_view text, std::vector<EndPoint>* out, uint16_t default_port) {
    out->clear();
    // After the last piece start becomes size() + 1, which ends the loop; for "a," a start of 2
    // still yields one empty piece, which is skipped.
    for (size_t start = 0; start <= text.size();) {
        size_t comma = text.find(',', start);
        if (comma == estring_view::npos) comma = text.size();
        estring_view piece = text.substr(start, comma - start);
        // A non-empty piece that does not parse still adds the unset endpoint, so a return of 0
        // does not mean that the whole list was valid.
        if (!piece.empty()) out->push_back(EndPoint::parse(piece, default_port));
        start = comma + 1;
    }
    return 0;
}

socklen_t sockaddr_len(int family) {
    switch (family) {
        case AF_UNIX:
            return sizeof(sockaddr_un);
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

EndPoint to_endpoint(const sockaddr* sa) {
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        // An IPv4-mapped address keeps its bytes and so counts as IPv4; a sockaddr_storage built
        // from the result is AF_INET, not AF_INET6.
        return EndPoint(IPAddr(in6->sin6_addr), ntohs(in6->sin6_port));
    }
    if (sa->sa_family == AF_INET) {
        auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
        return EndPoint(IPAddr(in4->sin_addr), ntohs(in4->sin_port));
    }
    return EndPoint();
}

// Delegating to the default constructor zeroes the storage first, so fields not set here, such as
// the IPv6 scope, are 0.
sockaddr_storage::sockaddr_storage(const EndPoint& ep) : sockaddr_storage() {
    if (ep.is_ipv4()) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&store_);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(ep.port);
        in4->sin_addr = ep.addr.to_v4();
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&store_);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(ep.port);
        in6->sin6_addr = ep.addr.addr;
    }
}

}  // namespace keltan::net

LogBuffer& operator<<(LogBuffer& b, const keltan::net::IPAddr& a) {
    return b << a.to_string();
}
LogBuffer& operator<<(LogBuffer& b, const keltan::net::EndPoint& ep) {
    return b << ep.to_string();
}
LogBuffer& operator<<(LogBuffer& b, const in_addr& a) {
    return b << keltan::net::IPAddr(a);
}
LogBuffer& operator<<(LogBuffer& b, const in6_addr& a) {
    return b << keltan::net::IPAddr(a);
}
LogBuffer& operator<<(LogBuffer& b, const sockaddr_in& sa) {
    return b << keltan::net::to_endpoint(reinterpret_cast<const sockaddr*>(&sa));
}
LogBuffer& operator<<(LogBuffer& b, const sockaddr_in6& sa) {
    return b << keltan::net::to_endpoint(reinterpret_cast<const sockaddr*>(&sa));
}
LogBuffer& operator<<(LogBuffer& b, const ::sockaddr_storage& sa) {
    return b << keltan::net::to_endpoint(reinterpret_cast<const sockaddr*>(&sa));
}
