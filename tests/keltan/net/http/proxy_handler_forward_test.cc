/*
 * Runs a forward proxy handler on a loopback server and checks from both ends what it does with
 * absolute URLs, unusable targets and CONNECT tunnels. Requests enter through curl, or through a
 * raw client where the test spells out the bytes itself, and go on to a scripted peer, an echo
 * server or a TLS server. The scripted peer records a request before it answers, so once the
 * client has its answer the test can read what arrived upstream. The last test checks the
 * splitting of CONNECT targets alone, with no server involved.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keltan/net/http/proxy_handler.h"
#include "keltan/net/tls.h"
#include "tests/keltan/net/http/scripted_http_peer.h"
#include "tests/keltan/net/http/served_http.h"
#include "tests/keltan/net/socket_fixture.h"
#include "tests/keltan/net/tls_test_certs.h"

namespace keltan::net::http {
namespace {

using keltan::net::testing::EchoServer;
using keltan::net::testing::test_certs;
using testing::Answer;
using testing::curl;
using testing::RawClient;
using testing::reply;
using testing::ScriptedPeer;
using testing::ServedHTTP;

// The answer does not depend on the request, so the body only shows that the upstream was reached;
// what it was sent is checked through requests().
Answer hello(const std::string&, int) {
    return reply(200, "hello");
}

std::string authority(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(std::string_view text, std::string_view piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// A forward proxy as the default handler of a server on loopback.
class ForwardProxyTest : public ::testing::Test {
protected:
    ForwardProxyTest()
        : handler_(new_default_forward_proxy_handler(-1)),
          served_([this](HTTPServer* server) { server->add_handler(handler_.get(), false, ""); }) {}

    // Ends in a space so that callers can append further options or the URL directly.
    std::string proxy_option() const { return "-x http://" + authority(served_.port()) + " "; }

    // The head of the answer to `request`, sent on a connection of its own.
    std::string ask(const std::string& request) {
        RawClient client(served_.port());
        EXPECT_TRUE(client.send(request));
        return client.response();
    }

    // Declared before served_, which is therefore destroyed first: the server holds only a raw
    // pointer to this handler and must not outlive it.
    std::unique_ptr<HTTPHandler> handler_;
    ServedHTTP served_;
};

TEST_F(ForwardProxyTest, AnAbsoluteUrlReachesItsHostAsPathAndHost) {
    ScriptedPeer upstream(&hello);
    std::string url = "http://" + authority(upstream.port()) + "/x?y=1";
    EXPECT_EQ(curl(proxy_option() + "-H 'X-Custom: 1' " + url), "hello");
    // at() throws when nothing was recorded, which fails this test instead of reading past the end
    // of an empty list.
    std::string received = upstream.requests().at(0);
    // Scheme and authority are gone from the request line, while the query stays with the path.
    EXPECT_TRUE(received.starts_with("GET /x?y=1 HTTP/1.1\r\n")) << received;
    EXPECT_NE(received.find("Host: " + authority(upstream.port()) + "\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("X-Custom: 1\r\n"), std::string::npos) << received;
}

// Header names know no case: a Host of any spelling that the client sends
// gives way to the URL's, so that the upstream sees one Host.
TEST_F(ForwardProxyTest, TheUrlsHostReplacesTheClientsOfAnySpelling) {
    ScriptedPeer upstream(&hello);
    std::string url = "http://" + authority(upstream.port()) + "/x";
    // Two Host headers in different spellings, neither naming the upstream, so the one it receives
    // can only come from the URL.
    std::string answer = ask("GET " + url + " HTTP/1.1\r\nhost: elsewhere\r\nHOST: other\r\n\r\n");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
    std::string received = upstream.requests().at(0);
    EXPECT_EQ(count_of(received, "ost: "), 1u) << received;
    EXPECT_NE(received.find("Host: " + authority(upstream.port()) + "\r\n"), std::string::npos) << received;
}

// Credentials a client gives the proxy stay with the proxy.
TEST_F(ForwardProxyTest, ProxyCredentialsStayWithTheProxy) {
    ScriptedPeer upstream(&hello);
    std::string url = "http://" + authority(upstream.port()) + "/x";
    EXPECT_EQ(curl(proxy_option() + "--proxy-user alice:secret " + url), "hello");
    std::string received = upstream.requests().at(0);
    // Without its first letter the name matches both "Proxy-Authorization" and
    // "proxy-Authorization".
    EXPECT_EQ(received.find("roxy-Authorization"), std::string::npos) << received;
}

// The handler only ever speaks HTTP to the host a URL names: targets that
// name no host, or a local file, are not served from anywhere.
TEST_F(ForwardProxyTest, TargetsWithoutAnHttpHostGetBadGateway) {
    // In turn: a bare path, a scheme other than HTTP, and an HTTP URL whose host is empty.
    for (std::string_view target : {"/etc/passwd", "file:///etc/passwd", "http:///etc/passwd"}) {
        std::string answer = ask("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << target << answer;
        // Matching the very end of the answer also shows that no body follows the head.
        EXPECT_TRUE(answer.ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n")) << target << answer;
    }
}

TEST_F(ForwardProxyTest, CurlTunnelsPlainHttpThroughConnect) {
    ScriptedPeer upstream(&hello);
    // With -p curl opens a tunnel by CONNECT even for a plain http URL, where it would otherwise
    // send the proxy the absolute URL.
    EXPECT_EQ(curl("-p " + proxy_option() + "http://" + authority(upstream.port()) + "/x"), "hello");
    EXPECT_TRUE(upstream.requests().at(0).starts_with("GET /x HTTP/1.1\r\n"));
}

// Returns 0 only when the whole body was written. The announced length is that of "secret", so the
// two have to change together.
int answer_secret(void*, Request&, Response& response, std::string_view) {
    response.set_result(200);
    response.headers.insert("Content-Length", "6");
    return response.write("secret", 6) == 6 ? 0 : -1;
}

TEST_F(ForwardProxyTest, CurlTunnelsTlsThroughConnect) {
    // Declared before the upstream, whose server is built on this context, so that the context is
    // destroyed after it.
    std::unique_ptr<TLSContext> tls(
        new_tls_context(test_certs().localhost.cert.c_str(), test_certs().localhost.key.c_str(), nullptr));
    ServedHTTP upstream(
        [](HTTPServer* server) {
            server->add_handler({nullptr, &answer_secret}, "");
        },
        kDefaultRequestHeadTimeout, [&] { return new_tls_server(tls.get(), new_tcp_socket_server(), true); });
    std::string url = "https://" + authority(upstream.port()) + "/";
    EXPECT_EQ(curl(proxy_option() + "--cacert " + test_certs().ca_file + " " + url), "secret");
    // Without trust in the upstream's certificate the client gives up: the
    // tunnel passes the handshake through untouched.
    EXPECT_EQ(curl(proxy_option() + "-o /dev/null -w '%{http_code}' " + url), "000");
}

TEST_F(ForwardProxyTest, ATunnelEndsWithItsUpstreamAndSoDoesTheConnection) {
    // The peer sends "bye" and then closes its side, which is what has to end the tunnel.
    ScriptedPeer upstream([](const std::string&, int) { return Answer{"bye", true}; });
    RawClient client(served_.port());
    std::string target = authority(upstream.port());
    ASSERT_TRUE(client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    EXPECT_TRUE(client.response().starts_with("HTTP/1.1 200 Connection Established\r\n"));
    // The blank line matters: the peer reads up to "\r\n\r\n" before it answers, and with no
    // length or chunked coding announced it takes these bytes as a complete request.
    ASSERT_TRUE(client.send("hi\r\n\r\n"));
    EXPECT_EQ(client.response(), "bye");
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(upstream.requests(), std::vector<std::string>{"hi\r\n\r\n"});
    // A tunnel ended by its upstream is a normal end, so the result is 0 and not an error.
    EXPECT_EQ(served_.results(1), std::vector<int>{0});
}

TEST_F(ForwardProxyTest, AConnectThatCannotConnectGetsBadGateway) {
    // The temporary peer is destroyed at the end of this statement, which closes its listening
    // socket and leaves a port number that nothing listens on.
    uint16_t closed_port = ScriptedPeer([](const std::string&, int) { return Answer{}; }).port();
    // Besides the closed port, a port given as a name and an empty one: neither falls back to 443,
    // which split_connect_target gives only to a target without a colon.
    for (std::string target :
         {authority(closed_port), std::string("127.0.0.1:https"), std::string("127.0.0.1:")}) {
        std::string answer = ask("CONNECT " + target + " HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << target << answer;
        EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << target << answer;
    }
}

TEST_F(ForwardProxyTest, DestroyingTheServerEndsAnOpenTunnel) {
    EchoServer upstream([] { return new_tcp_socket_server(); });
    RawClient client(served_.port());
    std::string target = authority(upstream.endpoint().port);
    ASSERT_TRUE(client.send("CONNECT " + target + " HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.response().starts_with("HTTP/1.1 200 "));
    ASSERT_TRUE(client.send("ping\r\n\r\n"));
    // The echo proves that the tunnel carries bytes both ways before the server is stopped.
    EXPECT_EQ(client.response(), "ping\r\n\r\n");
    // Client and upstream both still hold their ends open here, so the close seen next can only
    // come from stopping the server.
    served_.stop();
    EXPECT_TRUE(client.closed_by_peer());
}

TEST(ConnectTarget, SplitsHostAndPort) {
    struct Case {
        std::string_view target, host;
        uint16_t port;
    } cases[] = {
        {"h:8080", "h", 8080}, {"h", "h", 443}, {"h:65535", "h", 65535}, {"h:65536", "h", 0},
        {"h:x", "h", 0},       {"h:", "h", 0},  {":80", "", 80},         {"h:80:81", "h", 80},
    };
    // Port 0 marks a port that cannot be used: not a number, empty, or above 65535, as 65536 is.
    // Without a colon the port is 443. The first colon ends the host and the number stops at the
    // next one, so "h:80:81" gives "h" and 80. An empty host is returned as it is.
    for (const Case& c : cases) {
        ConnectTarget split = split_connect_target(c.target);
        EXPECT_EQ(split.host, c.host) << c.target;
        EXPECT_EQ(split.port, c.port) << c.target;
    }
}

}  // namespace
}  // namespace keltan::net::http
