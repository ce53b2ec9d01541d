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
        std::string request = peer.requests().back();
        EXPECT_TRUE(has(request, std::string(c.name) + ": " + std::string(c.value) + "\r\n")) << request;
        EXPECT_TRUE(has(request, c.expected_user_agent)) << request;
        EXPECT_TRUE(has(request, "X-Common: 1\r\n")) << request;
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
        EXPECT_EQ(client->call(&op), 1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(op.status_code, -1);
    }
    EXPECT_EQ(peer.connections(), 0);
    Client::OperationOnStack<16383> op(client.get(), Verb::PUT, url(peer.port()));
    op.req.headers.insert("Content-Length", "0");
    op.req.headers.insert("Transfer-Encoding", "chunked");
    EXPECT_EQ(client->call(&op), 0);
    EXPECT_EQ(op.status_code, 200);
}

TEST_F(ClientTest, PassedDeadlineFailsWithTimedOutAndSendsNothing) {
    ScriptedPeer peer([](const std::string&, int) { return reply(200); });
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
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
        EXPECT_TRUE(peer.requests().back().ends_with("\r\n\r\nbody bytes")) << peer.requests().back();
    }
}

TEST_F(ClientTest, ErrorStatusIsAResultNotAFailure) {
    ScriptedPeer peer([](const std::string&, int) { return reply(503, "busy"); });
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
    ASSERT_EQ(client->call(&op), 0);
    EXPECT_EQ(op.status_code, 503);
    EXPECT_EQ(body_of(op), "busy");
    EXPECT_EQ(peer.connections(), 1);
}

}  // namespace
}  // namespace keltan::net::http
