#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "keltan/net/base64.h"
#include "keltan/net/http/client.h"
#include "keltan/net/tls.h"
#include "tests/keltan/fs/temp_dir.h"
#include "tests/keltan/net/http/client_fixture.h"
#include "tests/keltan/net/http/nginx_fixture.h"
#include "tests/support/outside_program.h"
#include "tests/keltan/net/http/scripted_http_peer.h"
#include "tests/keltan/net/tls_test_certs.h"

namespace keltan::net::http {
namespace {

using testing::Answer;
using testing::ClientTest;
using testing::Nginx;
using testing::reply;
using testing::ScriptedPeer;

std::string basic(std::string_view user_info) {
    std::string encoded;
    Base64Encode(user_info, encoded);
    return "Basic " + encoded;
}

TEST_F(ClientTest, UnixSocketPathWinsOverTheHost) {
    TempDir dir;
    ScriptedPeer peer([](const std::string&, int) { return reply(200, "local"); }, dir / "sock");
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, "http://far.invalid/x");
    std::string path = dir / "sock";
    op.uds_path = path;
    ASSERT_EQ(client->call(&op), 0);
    EXPECT_EQ(body_of(op), "local");
    EXPECT_TRUE(peer.requests().at(0).starts_with("GET /x HTTP/1.1\r\nHost: far.invalid\r\n"));

    Client::OperationOnStack<16383> missing(client.get(), Verb::GET, "http://far.invalid/x");
    std::string absent = dir / "absent";
    missing.uds_path = absent;
    errno = 0;
    EXPECT_EQ(client->call(&missing), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ClientTest, PlainRequestsGoToTheProxyInAbsoluteForm) {
    ScriptedPeer proxy([](const std::string&, int) { return reply(200, "via proxy"); });
    struct Case {
        std::string user_info;
        std::string expected_auth;
    } cases[] = {
        {"user:secret@", "Proxy-Authorization: " + basic("user:secret") + "\r\n"},
        {"user@", "Proxy-Authorization: " + basic("user") + "\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Client> proxied(new_http_client());
        proxied->set_proxy("http://" + c.user_info + "127.0.0.1:" + std::to_string(proxy.port()));
        Client::OperationOnStack<16383> op(proxied.get(), Verb::GET, "http://origin.invalid:8080/x?y=1");
        ASSERT_EQ(proxied->call(&op), 0) << c.user_info;
        EXPECT_EQ(body_of(op), "via proxy");
        std::string request = proxy.requests().back();
        EXPECT_TRUE(request.starts_with("GET http://origin.invalid:8080/x?y=1 HTTP/1.1\r\n")) << request;
        EXPECT_EQ(request.find("Proxy-Authorization") != std::string::npos, !c.expected_auth.empty())
            << request;
        if (!c.expected_auth.empty()) {
            EXPECT_NE(request.find(c.expected_auth), std::string::npos) << request;
        }
    }
}

TEST_F(ClientTest, OperationsOwnProxyComesFirst) {
    ScriptedPeer clients_proxy([](const std::string&, int) { return reply(200, "client's"); });
    ScriptedPeer own_proxy([](const std::string&, int) { return reply(200, "own"); });
    client->set_proxy("http://127.0.0.1:" + std::to_string(clients_proxy.port()));
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, "http://origin.invalid/x");
    op.set_proxy("http://127.0.0.1:" + std::to_string(own_proxy.port()));
    ASSERT_EQ(client->call(&op), 0);
    EXPECT_EQ(body_of(op), "own");
    EXPECT_EQ(clients_proxy.connections(), 0);
}

TEST_F(ClientTest, HttpsThroughAProxyAsksForATunnelAndSendsNothingInClear) {
    ScriptedPeer proxy([](const std::string&, int) { return reply(403, "no"); });
    client->set_proxy("http://user:secret@127.0.0.1:" + std::to_string(proxy.port()));
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, "https://origin.invalid/secret-path");
    op.req.headers.insert("Authorization", "token");
    op.retry = 0;
    EXPECT_EQ(client->call(&op), -1);
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(
        requests[0].starts_with("CONNECT origin.invalid:443 HTTP/1.1\r\nHost: origin.invalid:443\r\n"))
        << requests[0];
    EXPECT_NE(requests[0].find("Proxy-Authorization: " + basic("user:secret")), std::string::npos);
    EXPECT_EQ(requests[0].find("secret-path"), std::string::npos);
    EXPECT_EQ(requests[0].find("token"), std::string::npos);
}

// TLS peers are nginx with certificates of the test CA, which the client's
// default context trusts through SSL_CERT_FILE.
class ClientTlsTest : public ClientTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(zelfs::testing::program_installed(testing::kNginxBinary));
        ClientTest::SetUp();
        const auto& certs = net::testing::test_certs();
        setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
        nginx = std::make_unique<Nginx>(Nginx::Tls{certs.localhost.cert_file, certs.localhost.key_file});
        ASSERT_TRUE(nginx->started()) << "see " << nginx->error_log();
        content = nginx->put_file("file", 5000);
    }
    void TearDown() override {
        ClientTest::TearDown();
        unsetenv("SSL_CERT_FILE");
    }

    std::string https_url(std::string_view host, uint16_t port, std::string_view target = "/file") {
        return "https://" + std::string(host) + ":" + std::to_string(port) + std::string(target);
    }

    std::unique_ptr<Nginx> nginx;
    std::string content;
};

TEST_F(ClientTlsTest, PeerMustProveTheHostName) {
    for (std::string_view host : {"localhost", "127.0.0.1"}) {
        Client::OperationOnStack<16383> op(client.get(), Verb::GET, https_url(host, nginx->tls_port()));
        ASSERT_EQ(client->call(&op), 0) << host;
        EXPECT_EQ(op.status_code, 200);
        EXPECT_TRUE(body_of(op) == content);
    }
    const auto& certs = net::testing::test_certs();
    Nginx other(Nginx::Tls{certs.other.cert_file, certs.other.key_file});
    ASSERT_TRUE(other.started());
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, https_url("localhost", other.tls_port()));
    op.retry = 0;
    EXPECT_EQ(client->call(&op), -1);
    EXPECT_EQ(op.status_code, -1);
}

TEST_F(ClientTlsTest, IdleConnectionsServeOnlyTheNameTheyWereVerifiedFor) {
    auto connection_for = [&](std::string_view host) {
        Client::OperationOnStack<16383> op(client.get(), Verb::GET, https_url(host, nginx->tls_port()));
        EXPECT_EQ(client->call(&op), 0) << host;
        EXPECT_TRUE(body_of(op) == content);
        return std::string(op.resp.headers.get_value("X-Connection"));
    };
    std::string first = connection_for("localhost");
    EXPECT_EQ(connection_for("localhost"), first);
    // Same address and port, another name: a handshake of its own.
    std::string other = connection_for("127.0.0.1");
    EXPECT_NE(other, first);
    EXPECT_EQ(connection_for("127.0.0.1"), other);
}

TEST_F(ClientTlsTest, UntrustedPeerFails) {
    // A context of the client's own that trusts nothing but a CA unrelated
    // to the server's certificate.
    std::unique_ptr<TLSContext> ctx(new_tls_context(nullptr, nullptr, nullptr));
    ASSERT_EQ(ctx->set_ca_cert(net::testing::test_certs().untrusted.cert.c_str()), 0);
    std::unique_ptr<Client> strict(new_http_client(nullptr, ctx.get()));
    Client::OperationOnStack<16383> op(strict.get(), Verb::GET, https_url("localhost", nginx->tls_port()));
    op.retry = 0;
    EXPECT_EQ(strict->call(&op), -1);
}

TEST_F(ClientTlsTest, RedirectFromHttpsToHttpIsRefused) {
    std::string plain = url(nginx->port(), "/file");
    std::string secure = https_url("localhost", nginx->tls_port());
    Client::OperationOnStack<16383> op(client.get(), Verb::GET,
                                       https_url("localhost", nginx->tls_port(), "/redirect/?to=" + plain));
    errno = 0;
    EXPECT_EQ(client->call(&op), -1);
    EXPECT_EQ(errno, EPERM);
    Client::OperationOnStack<16383> ok(client.get(), Verb::GET,
                                       https_url("localhost", nginx->tls_port(), "/redirect/?to=" + secure));
    ASSERT_EQ(client->call(&ok), 0);
    EXPECT_EQ(ok.status_code, 200);
    EXPECT_TRUE(body_of(ok) == content);
}

TEST_F(ClientTlsTest, HttpsThroughAProxyTunnel) {
    ScriptedPeer proxy([&](const std::string&, int) {
        Answer a{"HTTP/1.1 200 Connection established\r\n\r\n"};
        a.relay_to = nginx->tls_port();
        return a;
    });
    client->set_proxy("http://user:secret@127.0.0.1:" + std::to_string(proxy.port()));
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, https_url("localhost", nginx->tls_port()));
    ASSERT_EQ(client->call(&op), 0);
    EXPECT_EQ(op.status_code, 200);
    EXPECT_TRUE(body_of(op) == content);
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(
        requests[0].starts_with("CONNECT localhost:" + std::to_string(nginx->tls_port()) + " HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace keltan::net::http
