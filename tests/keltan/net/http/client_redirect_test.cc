#include <gtest/gtest.h>

#include <string>

#include "keltan/net/http/client.h"
#include "tests/keltan/net/http/client_fixture.h"
#include "tests/keltan/net/http/scripted_http_peer.h"

namespace keltan::net::http {
namespace {

using testing::Answer;
using testing::ClientTest;
using testing::reply;
using testing::ScriptedPeer;

// Answers a request for /a with `status` to /b, and everything else with 200.
ScriptedPeer::Script redirect_a_to_b(int status, std::string location = "/b") {
    return [status, location](const std::string& request, int) {
        if (request.find(" /a ") != std::string::npos) {
            return reply(status, "moved", "Location: " + location + "\r\n");
        }
        return reply(200, "at b");
    };
}

TEST_F(ClientTest, RedirectKeepsOrChangesTheVerbByStatus) {
    struct Case {
        int status;
        Verb verb;
        std::string_view expected_line;
    } cases[] = {
        {302, Verb::GET, "GET /b HTTP/1.1"}, {302, Verb::PUT, "PUT /b HTTP/1.1"},
        {301, Verb::PUT, "PUT /b HTTP/1.1"}, {307, Verb::POST, "POST /b HTTP/1.1"},
        {308, Verb::PUT, "PUT /b HTTP/1.1"}, {303, Verb::PUT, "GET /b HTTP/1.1"},
        {300, Verb::GET, "GET /b HTTP/1.1"},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer(redirect_a_to_b(c.status));
        Client::OperationOnStack<16383> op(client.get(), c.verb, url(peer.port(), "/a"));
        op.req.headers.insert("Content-Length", "4");
        op.body_buffer = {"data", 4};
        ASSERT_EQ(client->call(&op), 0) << c.status;
        EXPECT_EQ(op.status_code, 200);
        EXPECT_EQ(body_of(op), "at b");
        auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[1].starts_with(c.expected_line)) << c.status << ": " << requests[1];
        EXPECT_NE(requests[1].find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"),
                  std::string::npos);
    }
}

TEST_F(ClientTest, RedirectLimitsAndBadRedirects) {
    // Every request is sent on to the next number, forever.
    ScriptedPeer endless([](const std::string& request, int) {
        int n = std::stoi(request.substr(request.find('/') + 1));
        return reply(302, {}, "Location: /" + std::to_string(n + 1) + "\r\n");
    });
    {
        Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(endless.port(), "/0"));
        EXPECT_EQ(client->call(&op), -1);
        // The first request and the eight redirects it may follow.
        EXPECT_EQ(endless.requests().size(), 9u);
    }
    {
        Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(endless.port(), "/0"));
        op.follow = 0;
        ASSERT_EQ(client->call(&op), 0);
        EXPECT_EQ(op.status_code, 302);
        EXPECT_EQ(op.resp.headers.get_value("Location"), "/1");
    }
    struct Case {
        const char* name;
        Answer answer;
        int expected_errno;
    } failures[] = {
        {"304 is no redirect", reply(304, "", "Location: /b\r\n"), EINVAL},
        {"no Location", reply(302, "x"), EINVAL},
        {"empty Location", reply(302, "", "Location: \r\n"), EINVAL},
        {"Location too long for the request", reply(302, "", "Location: /" + std::string(3000, 'l') + "\r\n"),
         ENOBUFS},
    };
    for (const Case& c : failures) {
        ScriptedPeer peer([&](const std::string&, int) { return c.answer; });
        Client::OperationOnStack<2048> op(client.get(), Verb::GET, url(peer.port(), "/a"));
        errno = 0;
        EXPECT_EQ(client->call(&op), -1) << c.name;
        EXPECT_EQ(errno, c.expected_errno) << c.name;
        EXPECT_EQ(peer.requests().size(), 1u) << c.name;
    }
}

TEST_F(ClientTest, RedirectToAnotherOriginDropsCredentials) {
    ScriptedPeer other([](const std::string&, int) { return reply(200, "elsewhere"); });
    const std::string credentials[] = {"Authorization: AWS4 secret\r\n",
                                       "Proxy-Authorization: Basic eA==\r\n", "Cookie: session=1\r\n",
                                       "x-zel-security-token: token\r\n", "X-Zel-Date: today\r\n"};
    for (bool same_origin : {true, false}) {
        std::string target = same_origin ? "/b" : url(other.port(), "/b");
        ScriptedPeer peer(redirect_a_to_b(302, target));
        Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port(), "/a"));
        for (const std::string& line : credentials) {
            size_t colon = line.find(':');
            op.req.headers.insert(line.substr(0, colon), line.substr(colon + 2, line.size() - colon - 4));
        }
        op.req.headers.insert("Range", "bytes=0-1");
        ASSERT_EQ(client->call(&op), 0);
        EXPECT_EQ(op.status_code, 200);
        std::string second = same_origin ? peer.requests().at(1) : other.requests().at(0);
        EXPECT_TRUE(second.starts_with("GET /b HTTP/1.1\r\n")) << second;
        EXPECT_NE(second.find("Range: bytes=0-1\r\n"), std::string::npos) << second;
        EXPECT_NE(second.find("Host: 127.0.0.1:" + std::to_string(same_origin ? peer.port() : other.port())),
                  std::string::npos)
            << second;
        for (const std::string& line : credentials) {
            EXPECT_EQ(second.find(line) != std::string::npos, same_origin) << line << " in " << second;
        }
    }
}

// A client whose answers must come from the server it asked follows only a
// GET or HEAD, and only within its origin; any other redirect fails with EIO
// before anything is sent where it points.
TEST_F(ClientTest, RedirectsWithinOriginOnly) {
    ScriptedPeer other([](const std::string&, int) { return reply(200, "elsewhere"); });
    client->redirects_within_origin = true;
    struct Case {
        const char* name;
        Verb verb;
        int status;
        std::string location;  // "" for a request to the peer's own port
        bool followed;
    } cases[] = {
        {"GET to a path", Verb::GET, 302, "/b", true},
        {"HEAD to its own origin", Verb::HEAD, 301, "", true},
        {"GET to another port", Verb::GET, 302, url(other.port(), "/b"), false},
        {"GET to another host name", Verb::GET, 307, "http://localhost:" + std::to_string(other.port()) + "/b",
         false},
        {"GET to https", Verb::GET, 302, "https://127.0.0.1:" + std::to_string(other.port()) + "/b", false},
        {"PUT to a path", Verb::PUT, 307, "/b", false},
        {"PUT turned into a GET", Verb::PUT, 303, "/b", false},
        {"POST to its own origin", Verb::POST, 308, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([&](const std::string& request, int) {
            if (request.find(" /a ") == std::string::npos) return reply(200, "at b");
            std::string location = c.location;
            if (location.empty()) {
                const size_t host = request.find("Host: ") + 6;
                location = "http://" + request.substr(host, request.find('\r', host) - host) + "/b";
            }
            return reply(c.status, "moved", "Location: " + location + "\r\n");
        });
        Client::OperationOnStack<16383> op(client.get(), c.verb, url(peer.port(), "/a"));
        if (c.verb == Verb::PUT || c.verb == Verb::POST) {
            op.req.headers.insert("Content-Length", "4");
            op.body_buffer = {"data", 4};
        }
        errno = 0;
        if (c.followed) {
            ASSERT_EQ(client->call(&op), 0);
            EXPECT_EQ(op.status_code, 200);
            EXPECT_EQ(peer.requests().size(), 2u);
        } else {
            EXPECT_EQ(client->call(&op), -1);
            EXPECT_EQ(errno, EIO);
            EXPECT_EQ(op.status_code, c.status);
            EXPECT_EQ(peer.requests().size(), 1u);
        }
    }
    EXPECT_EQ(other.requests().size(), 0u);
}

}  // namespace
}  // namespace keltan::net::http
