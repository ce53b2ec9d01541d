#pragma once
// IP addresses and endpoints: their text forms, their kernel forms and the
// conversions between them.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "keltan/common/estring.h"

struct LogBuffer;

namespace keltan::net {

// One address in the layout of a kernel IPv6 address, network byte order.
// IPv4 addresses are kept IPv4-mapped (::ffff:a.b.c.d). The default value,
// 0.0.0.0 mapped, is the "unset" address that failed conversions return.
struct IPAddr {
    union {
        uint8_t bytes[16];
        uint32_t words[4];
        in6_addr addr;
    };

    IPAddr() : words{0, 0, htonl(0xffff), 0} {}
    explicit IPAddr(const in6_addr& a) : addr(a) {}
    explicit IPAddr(const in_addr& a) : words{0, 0, htonl(0xffff), a.s_addr} {}
    // Parses IPv6 or IPv4 text; the unset address when it is neither.
    explicit IPAddr(std::string_view text);

    bool is_ipv4() const { return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff); }
    bool is_unset() const { return *this == IPAddr(); }
    in_addr to_v4() const { return in_addr{words[3]}; }
    // Dotted decimal for IPv4, the C library's IPv6 text otherwise.
    std::string to_string() const;

    friend bool operator==(const IPAddr& a, const IPAddr& b) { return memcmp(a.bytes, b.bytes, 16) == 0; }
};

// An address and a port in host byte order.
struct EndPoint {
    IPAddr addr;
    uint16_t port = 0;

    EndPoint() = default;
    EndPoint(IPAddr a, uint16_t p) : addr(a), port(p) {}
    // "addr:port" or "[v6addr]:port". Without a port, or with a bad one, the
    // address is not parsed at all and the endpoint stays unset with port 0;
    // a bad address keeps the unset address with the port.
    explicit EndPoint(const char* text);

    // The endpoint of "host:port", "[v6]:port" or a bare address (which gets
    // `default_port`); the unset endpoint with port 0 when the address does
    // not parse.
    static EndPoint parse(estring_view text, uint16_t default_port);

    bool is_ipv4() const { return addr.is_ipv4(); }
    bool is_unset() const { return addr.is_unset() && port == 0; }
    // "1.2.3.4:80" or "[::1]:80".
    std::string to_string() const;

    friend bool operator==(const EndPoint& a, const EndPoint& b) {
        return a.addr == b.addr && a.port == b.port;
    }
};

// The port after the last ':' of `text`, or -1. On success `text` is narrowed
// to the host part ("[v6]" loses its brackets); on failure it is unchanged.
int parse_port(estring_view& text);

// Clears `out` and appends the endpoint of every comma-separated piece, in
// order; empty pieces are skipped. Returns 0.
int parse_address_list(estring_view text, std::vector<EndPoint>* out, uint16_t default_port);

// The length of a kernel socket address of `family`: AF_UNIX 110, AF_INET 16,
// AF_INET6 28, anything else 0.
socklen_t sockaddr_len(int family);

// The endpoint of a kernel socket address; other families than AF_INET and
// AF_INET6 give the unset endpoint with port 0.
EndPoint to_endpoint(const sockaddr* sa);

// A zero-filled kernel socket address built from an endpoint: AF_INET for
// IPv4 endpoints, AF_INET6 otherwise.
class sockaddr_storage {
public:
    sockaddr_storage() { memset(&store_, 0, sizeof(store_)); }
    explicit sockaddr_storage(const EndPoint& ep);

    EndPoint to_endpoint() const { return net::to_endpoint(get_sockaddr()); }
    sockaddr* get_sockaddr() { return reinterpret_cast<sockaddr*>(&store_); }
    const sockaddr* get_sockaddr() const { return reinterpret_cast<const sockaddr*>(&store_); }
    int family() const { return store_.ss_family; }
    socklen_t get_socklen() const { return sockaddr_len(store_.ss_family); }

private:
    ::sockaddr_storage store_;
};

}  // namespace keltan::net

LogBuffer& operator<<(LogBuffer& b, const keltan::net::IPAddr& a);
LogBuffer& operator<<(LogBuffer& b, const keltan::net::EndPoint& ep);
LogBuffer& operator<<(LogBuffer& b, const in_addr& a);
LogBuffer& operator<<(LogBuffer& b, const in6_addr& a);
LogBuffer& operator<<(LogBuffer& b, const sockaddr_in& sa);
LogBuffer& operator<<(LogBuffer& b, const sockaddr_in6& sa);
LogBuffer& operator<<(LogBuffer& b, const ::sockaddr_storage& sa);
