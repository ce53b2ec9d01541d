/*
 * Drives a client against a scripted peer that answers from a lambda and records each request's
 * text and the connections it took. The tests look at both ends of a call: the return value,
 * status and errno on the operation, and the bytes that reached the peer. A call that has to fail
 * early is checked by the peer having seen no connection or no further request. Where errno is
 * compared it is cleared before the call, so an old value can't satisfy the check.
 */
#include "keltan/net/http/client.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/keltan/net/http/client_fixture.h"
#include "tests/keltan/net/http/scripted_http_peer.h"

namespace keltan::net::http {
namespace {

using testing::Answer;
using testing::ClientTest;
using testing::reply;
using testing::ScriptedPeer;

bool has(const std::string& text, std::string_view piece) {
    return text.find(piece) != std::string::npos;
}

TEST_F(ClientTest, GetReadsStatusAndBodyAndSendsTheDefaultHeaders) {
    ScriptedPeer peer([](const std::string&, int) { return reply(201, "hello"); });
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port(), "/a?b=1"));
    ASSERT_EQ(client->call(&op), 0);
    EXPECT_EQ(op.status_code, 201);
    EXPECT_EQ(body_of(op), "hello");
    std::string request = peer.requests().at(0);
    EXPECT_TRUE(request.starts_with("GET /a?b=1 HTTP/1.1\r\n")) << request;
    for (std::string_view header :
         {"Host: 127.0.0.1:", "User-Agent: KeltanLibOS_HTTP\r\n", "Connection: keep-alive\r\n"}) {
        EXPECT_TRUE(has(request, header)) << header << " in " << request;
    }
}

TEST_F(ClientTest, CallersOwnHeadersAndCommonHeadersStay) {
    ScriptedPeer peer([](const std::string&, int) { return reply(200); });
    client->user_agent = "set-by-owner";
    client->common_headers().insert("Accept", "text/plain");
    client->common_headers().insert("X-Common", "1");
    // Each row adds one header to the request itself, which has to win over both the client's
    // user_agent and its common headers. The last field is the User-Agent line that should result.
    struct Case {
        std::string_view name, value, expected_user_agent;
    } cases[] = {
        {"User-Agent", "mine", "User-Agent: mine\r\n"},
        {"Connection", "close", "User-Agent: set-by-owner\r\n"},
        // A header the request has already must not keep the common headers
        // that sort after it away.
        {"Accept", "image/png", "User-Agent: set-by-owner\r\n"},
    };
    for (const Case& c : cases) {
        Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
        op.req.headers.insert(c.name, c.value);
        ASSERT_EQ(client->call(&op), 0);
        // The peer keeps the requests of earlier passes, so the newest is at the back.
        std::string request = peer.requests().back();
        EXPECT_TRUE(has(request, std::string(c.name) + ": " + std::string(c.value) + "\r\n")) << request;
        EXPECT_TRUE(has(request, c.expected_user_agent)) << request;
        EXPECT_TRUE(has(request, "X-Common: 1\r\n")) << request;
        // One check for both directions: the common "text/plain" must be gone when the request has
        // its own Accept, and present in the other two rows.
        EXPECT_EQ(has(request, "Accept: text/plain"), c.name != "Accept") << request;
    }
}

TEST_F(ClientTest, LengthWithChunkedCodingIsRefusedZeroLengthIsSent) {
    ScriptedPeer peer([](const std::string&, int) { return reply(200); });
    {
        Client::OperationOnStack<16383> op(client.get(), Verb::PUT, url(peer.port()));
        op.req.headers.insert("Content-Length", "5");
        op.req.headers.insert("Transfer-Encoding", "chunked");
        errno = 0;
        // A refused request gives 1, not -1, so a caller has to test for non-zero and not just for
        // a negative result.
        EXPECT_EQ(client->call(&op), 1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(op.status_code, -1);
    }
    // The conflict is found before connecting. The zero-length request below is the peer's first.
    EXPECT_EQ(peer.connections(), 0);
    Client::OperationOnStack<16383> op(client.get(), Verb::PUT, url(peer.port()));
    // A length of 0 beside chunked coding is no conflict, so this call goes through, unlike the
    // one with 5.
    op.req.headers.insert("Content-Length", "0");
    op.req.headers.insert("Transfer-Encoding", "chunked");
    EXPECT_EQ(client->call(&op), 0);
    EXPECT_EQ(op.status_code, 200);
}

TEST_F(ClientTest, PassedDeadlineFailsWithTimedOutAndSendsNothing) {
    ScriptedPeer peer([](const std::string&, int) { return reply(200); });
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
    // A timeout of zero has run out by the time call() looks at it, so the call ends before a
    // connection is opened.
    op.timeout = Timeout(0);
    errno = 0;
    EXPECT_EQ(client->call(&op), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(op.status_code, -1);
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(ClientTest, BodySourcesAreSent) {
    ScriptedPeer peer([](const std::string&, int) { return reply(200); });
    std::string text = "body bytes";
    // The writer captures nothing and gets the string back through its void pointer, so text has
    // to outlive the call. Its return value is what write() accepted.
    auto writer = [](void* text, Request* req) -> ssize_t {
        auto* s = static_cast<std::string*>(text);
        return req->write(s->data(), s->size());
    };
    for (int source = 0; source < 2; source++) {
        Client::OperationOnStack<16383> op(client.get(), Verb::PUT, url(peer.port()));
        op.req.headers.insert("Content-Length", std::to_string(text.size()));
        if (source == 0) op.body_buffer = {text.data(), text.size()};
        if (source == 1) op.body_writer = {&text, writer};
        ASSERT_EQ(client->call(&op), 0);
        // The blank line is part of the match, which shows that the body starts right after the
        // head with nothing between them. Content-Length is 10, the size of "body bytes".
        EXPECT_TRUE(peer.requests().back().ends_with("\r\n\r\nbody bytes")) << peer.requests().back();
    }
}

TEST_F(ClientTest, ErrorStatusIsAResultNotAFailure) {
    ScriptedPeer peer([](const std::string&, int) { return reply(503, "busy"); });
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
    ASSERT_EQ(client->call(&op), 0);
    EXPECT_EQ(op.status_code, 503);
    EXPECT_EQ(body_of(op), "busy");
    // One connection also shows that the 503 was not tried again on a new one.
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ClientTest, SmallRequestBuffersAndHeapBuffersWork) {
    ScriptedPeer peer([](const std::string&, int) { return reply(200, std::string(3000, 'x')); });
    // The first leaves a response no room in the request's buffer.
    Client::OperationOnStack<4096> small(client.get(), Verb::GET, url(peer.port()));
    Client::Operation heap(client.get(), Verb::GET, url(peer.port()), 16383);
    // The cast gives both list elements the same pointer type; without it the braced list has no
    // single type to deduce.
    for (Client::Operation* op : {static_cast<Client::Operation*>(&small), &heap}) {
        ASSERT_EQ(client->call(op), 0);
        EXPECT_EQ(op->status_code, 200);
        EXPECT_EQ(body_of(*op), std::string(3000, 'x'));
    }
}

TEST_F(ClientTest, NewConnectionsBindToTheSourceAddress) {
    ScriptedPeer peer([](const std::string&, int) { return reply(200); });
    client->bind_ips = {IPAddr("127.0.0.2")};
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
    ASSERT_EQ(client->call(&op), 0);
    ASSERT_EQ(peer.peer_addresses().size(), 1u);
    // The address is compared as a number with the first octet highest: 0x7f is 127 and the last
    // byte is 2.
    EXPECT_EQ(peer.peer_addresses()[0], 0x7f000002u);
}

// Hands out one cookie and remembers what it was given.
class OneCookieJar : public ICookieJar {
public:
    // Host and cookie are joined in one string, so a single comparison checks both. The host
    // arrives with its port.
    int get_cookies_from_headers(std::string_view host, Response* resp) override {
        seen = std::string(host) + " " + std::string(resp->headers.get_value("Set-Cookie"));
        return 0;
    }
    // A refusal sets errno itself and returns -1; the test expects call() to hand both on
    // unchanged. Otherwise the result of the insert is the result of the jar.
    int set_cookies_to_headers(Client::Operation* op) override {
        if (refuse) {
            errno = EACCES;
            return -1;
        }
        return op->req.headers.insert("Cookie", "jar=1");
    }

    bool refuse = false;
    std::string seen;
};

TEST_F(ClientTest, CookieJarFillsRequestsAndTakesResponses) {
    ScriptedPeer peer([](const std::string&, int) { return reply(200, {}, "Set-Cookie: new=2\r\n"); });
    // Declared before the client that is given its address, so it is destroyed after it.
    OneCookieJar jar;
    std::unique_ptr<Client> with_jar(new_http_client(&jar));
    Client::OperationOnStack<16383> op(with_jar.get(), Verb::GET, url(peer.port()));
    ASSERT_EQ(with_jar->call(&op), 0);
    EXPECT_TRUE(has(peer.requests().at(0), "Cookie: jar=1\r\n"));
    EXPECT_EQ(jar.seen, "127.0.0.1:" + std::to_string(peer.port()) + " new=2");

    jar.refuse = true;
    Client::OperationOnStack<16383> refused(with_jar.get(), Verb::GET, url(peer.port()));
    errno = 0;
    EXPECT_EQ(with_jar->call(&refused), -1);
    EXPECT_EQ(errno, EACCES);
    // Still the one request from the first call: the refused one was never sent.
    EXPECT_EQ(peer.requests().size(), 1u);
}

}  // namespace
}  // namespace keltan::net::http
