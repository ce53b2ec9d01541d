/*
 * Checks how text becomes addresses and endpoints and how these turn back into text and socket
 * structures. Bad input never raises an error in these cases: it gives the unset address, which
 * the tests look for. IPv4 addresses are held in IPv6-mapped form, so a single type serves both
 * families and the family is worked out from the bytes.
 */
#include "keltan/net/addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

namespace keltan::net {
namespace {

struct ParseCase {
    const char* text;
    const char* addr;  // null: the unset address
    uint16_t port;
};

TEST(EndPointParse, TextForms) {
    // IPv6 without brackets is ambiguous. "::1:80" is taken as ::1 with port 80, "fe80::abcd" gets
    // the default port as abcd is no decimal number, and a bare "::1" is rejected. Rejected rows
    // expect port 0, not the default 80.
    const ParseCase cases[] = {
        {"1.2.3.4", "1.2.3.4", 80},
        {"1.2.3.4:8080", "1.2.3.4", 8080},
        {"1.2.3.4:65535", "1.2.3.4", 65535},
        {"1.2.3.4:70000", nullptr, 0},
        // Values that wrap to 80 in 16 or 32 bits are still out of range.
        {"1.2.3.4:65616", nullptr, 0},
        {"1.2.3.4:4294967376", nullptr, 0},
        {"1.2.3.4:99999999999999999999999", nullptr, 0},
        {"example.com:80", nullptr, 0},
        {"fe80::abcd", "fe80::abcd", 80},
        {"::1", nullptr, 0},
        {"[::1]:80", "::1", 80},
        {"::1:80", "::1", 80},
        {"0.0.0.0:80", nullptr, 0},
        {"1.2.3.4:80abc", "1.2.3.4", 80},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EndPoint ep = EndPoint::parse(c.text, 80);
        EXPECT_EQ(ep.addr, c.addr ? IPAddr(c.addr) : IPAddr());
        EXPECT_EQ(ep.port, c.port);
    }
}

TEST(EndPointParse, CStringConstructorNeedsAPort) {
    EndPoint word("localhost:80");
    EXPECT_TRUE(word.addr.is_unset());
    // Unlike parse(), which gives port 0 for a host name, this constructor keeps the port while
    // the address stays unset.
    EXPECT_EQ(word.port, 80);
    EndPoint bare("1.2.3.4");
    EXPECT_TRUE(bare.is_unset());
    EndPoint full("[::1]:443");
    EXPECT_EQ(full.addr, IPAddr("::1"));
    EXPECT_EQ(full.port, 443);
    EXPECT_TRUE(EndPoint("1.2.3.4:65536").is_unset());
}

TEST(EndPointParse, PortNarrowsTheView) {
    estring_view v = "[fe80::1]:99";
    // The view is passed by reference. On success it shrinks to the host without brackets, and on
    // failure it is left as it was.
    EXPECT_EQ(parse_port(v), 99);
    EXPECT_EQ(v, "fe80::1");
    estring_view bad = "host:x1";
    EXPECT_EQ(parse_port(bad), -1);
    EXPECT_EQ(bad, "host:x1");
}

TEST(EndPointParse, AddressList) {
    // The vector starts with one element to show that old content is replaced. Empty items are
    // skipped, while "bad" still takes a place as an unset endpoint, so three remain and the
    // result is 0.
    std::vector<EndPoint> out{EndPoint()};
    EXPECT_EQ(parse_address_list("1.1.1.1:1,,[::1]:2,bad,", &out, 9), 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], EndPoint(IPAddr("1.1.1.1"), 1));
    EXPECT_EQ(out[1], EndPoint(IPAddr("::1"), 2));
    EXPECT_TRUE(out[2].is_unset());
}

TEST(IPAddrTest, MappedFormAndTests) {
    IPAddr v4("10.0.0.1");
    EXPECT_TRUE(v4.is_ipv4());
    // In the mapped form bytes 10 and 11 are 0xFF and the four IPv4 bytes follow at 12 to 15.
    EXPECT_EQ(v4.bytes[10], 0xFF);
    EXPECT_EQ(v4.bytes[15], 1);
    EXPECT_FALSE(IPAddr("::1").is_ipv4());
    EXPECT_TRUE(IPAddr().is_unset());
    EXPECT_TRUE(IPAddr("0.0.0.0").is_unset());
    EXPECT_TRUE(IPAddr("not an address").is_unset());
    // 44 characters are tried, 45 are not.
    EXPECT_EQ(IPAddr("0000:0000:0000:0000:0000:ffff:255.255.255.25"), IPAddr("255.255.255.25"));
    EXPECT_TRUE(IPAddr("0000:0000:0000:0000:0000:ffff:255.255.255.255").is_unset());
}

TEST(EndPointText, Printing) {
    EXPECT_EQ(EndPoint(IPAddr("::1"), 80).to_string(), "[::1]:80");
    EXPECT_EQ(EndPoint(IPAddr("1.2.3.4"), 80).to_string(), "1.2.3.4:80");
    EXPECT_EQ(IPAddr("fe80::abcd").to_string(), "fe80::abcd");
}

TEST(SockAddr, RoundTripAndLengths) {
    for (const char* text : {"1.2.3.4:80", "[fe80::1]:443"}) {
        EndPoint ep = EndPoint::parse(text, 0);
        sockaddr_storage sa(ep);
        EXPECT_EQ(sa.to_endpoint(), ep);
        EXPECT_EQ(sa.family(), ep.is_ipv4() ? AF_INET : AF_INET6);
        // These are the sizes of sockaddr_in and sockaddr_in6.
        EXPECT_EQ(sa.get_socklen(), ep.is_ipv4() ? 16u : 28u);
    }
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_TRUE(to_endpoint(reinterpret_cast<sockaddr*>(&un)).is_unset());
    // Two bytes of family plus 108 of path. A family the function does not handle gives 0.
    EXPECT_EQ(sockaddr_len(AF_UNIX), 110u);
    EXPECT_EQ(sockaddr_len(AF_PACKET), 0u);
}

}  // namespace
}  // namespace keltan::net
