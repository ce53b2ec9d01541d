#include "keltan/net/http/server.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/keltan/net/http/served_http.h"

namespace keltan::net::http {
namespace {

using testing::RawClient;
using testing::ServedHTTP;

std::string get(std::string_view target, std::string_view extra_headers = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra_headers) + "\r\n";
}

// Answers 200 and names the pattern that led to it.
class PatternEcho : public HTTPHandler {
public:
    int handle_request(Request&, Response& response, std::string_view pattern) override {
        response.set_result(200);
        response.headers.insert("X-Pattern", pattern.empty() ? "default" : pattern);
        response.headers.insert("Content-Length", "0");
        return 0;
    }
};

// Answers 200 with a 5-byte body, without reading the request body.
int hello(void*, Request&, Response& response, std::string_view) {
    response.set_result(200);
    response.headers.insert("Content-Length", "5");
    return response.write("hello", 5) == 5 ? 0 : -1;
}

int fail(void*, Request&, Response&, std::string_view) {
    errno = EIO;
    return -1;
}

TEST(HTTPServer, FirstPrefixAddedWinsOverTheWholeTarget) {
    PatternEcho echo;
    ServedHTTP served([&](HTTPServer* server) {
        server->add_handler(&echo, false, "/a");
        server->add_handler(&echo, false, "/a/b");
        server->add_handler(&echo, false, "/x");
        server->add_handler(&echo, false, "");
    });
    struct Case {
        std::string_view target, pattern;
    } cases[] = {
        {"/a/b/c", "/a"}, {"/ab", "/a"}, {"/a", "/a"}, {"/b", "default"}, {"/x?y=1", "/x"}, {"/", "default"},
    };
    RawClient client(served.port());
    for (const Case& c : cases) {
        ASSERT_TRUE(client.send(get(c.target)));
        std::string response = client.response();
        EXPECT_NE(response.find("X-Pattern: " + std::string(c.pattern) + "\r\n"), std::string::npos)
            << c.target << " -> " << response;
    }
}

TEST(HTTPServer, WithoutHandlersAnswersNotFoundAndKeepsTheConnection) {
    ServedHTTP served([](HTTPServer*) {});
    RawClient client(served.port());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.send(get("/anything")));
        std::string response = client.response();
        EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n")) << response;
        EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos);
        EXPECT_NE(response.find("Connection: keep-alive\r\n"), std::string::npos);
    }
}

TEST(HTTPServer, ARequestThatClosesGetsCloseAndEndsTheConnection) {
    struct Case {
        std::string request;
    } cases[] = {
        {get("/", "Connection: close\r\n")},
        {"GET / HTTP/1.0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        ServedHTTP served([](HTTPServer* server) { server->add_handler({nullptr, &hello}, "/"); });
        RawClient client(served.port());
        ASSERT_TRUE(client.send(c.request));
        std::string response = client.response();
        EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
        EXPECT_TRUE(response.ends_with("\r\n\r\nhello"));
        EXPECT_TRUE(client.closed_by_peer());
        EXPECT_EQ(served.results(1), std::vector<int>{0});
    }
}

TEST(HTTPServer, AFailingHandlerDropsTheConnectionWithoutAnswer) {
    ServedHTTP served([](HTTPServer* server) { server->add_handler({nullptr, &fail}, ""); });
    RawClient client(served.port());
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(served.results(1), std::vector<int>{-1});
}

TEST(HTTPServer, AMalformedRequestEndsTheConnectionWithoutAnswer) {
    ServedHTTP served([](HTTPServer*) {});
    RawClient client(served.port());
    ASSERT_TRUE(client.send("BREW /pot HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(served.results(1), std::vector<int>{-1});
}

TEST(HTTPServer, APeerLeavingBetweenRequestsEndsTheConnection) {
    ServedHTTP served([](HTTPServer*) {});
    {
        RawClient client(served.port());
        ASSERT_TRUE(client.send(get("/")));
        EXPECT_TRUE(client.response().starts_with("HTTP/1.1 404"));
    }
    EXPECT_EQ(served.results(1), std::vector<int>{-1});
}

TEST(HTTPServer, AnUnreadSmallBodyIsDrainedBeforeTheNextRequest) {
    ServedHTTP served([](HTTPServer* server) { server->add_handler({nullptr, &hello}, "/"); });
    RawClient client(served.port());
    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
                            std::string(1000, 'b')));
    EXPECT_TRUE(client.response().ends_with("hello"));
    ASSERT_TRUE(client.send(get("/again")));
    EXPECT_TRUE(client.response().ends_with("hello"));
}

TEST(HTTPServer, ALargeUnreceivedBodyEndsTheConnectionAfterTheAnswer) {
    ServedHTTP served([](HTTPServer* server) { server->add_handler({nullptr, &hello}, "/"); });
    RawClient client(served.port());
    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10000\r\n\r\n"));
    EXPECT_TRUE(client.response().ends_with("hello"));
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(served.results(1), std::vector<int>{0});
}

TEST(HTTPServer, DestroyingTheServerEndsWaitingConnections) {
    ServedHTTP served([](HTTPServer*) {});
    RawClient client(served.port());
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_TRUE(client.response().starts_with("HTTP/1.1 404"));
    served.stop();
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(served.results(1).size(), 1u);
}

TEST(HTTPServer, OwnedHandlersGoWithTheServer) {
    static int destroyed;
    struct Counted : PatternEcho {
        ~Counted() override { ++destroyed; }
    };
    destroyed = 0;
    Counted kept;
    {
        ServedHTTP served([&](HTTPServer* server) {
            server->add_handler(new Counted, true, "/owned");
            server->add_handler(new Counted, true, "");
            server->add_handler(&kept, false, "/kept");
        });
        RawClient client(served.port());
        ASSERT_TRUE(client.send(get("/elsewhere")));
        EXPECT_NE(client.response().find("X-Pattern: default"), std::string::npos);
    }
    EXPECT_EQ(destroyed, 2);
}

// An idle peer, or one that sends its head a byte at a time, cannot keep
// the connection beyond the time limit for the head.
TEST(HTTPServer, ARequestHeadMustArriveWithinItsTimeLimit) {
    ServedHTTP served([](HTTPServer*) {}, 300'000);
    RawClient idle(served.port());
    EXPECT_TRUE(idle.closed_by_peer());

    RawClient trickle(served.port());
    std::string head = get("/", "X-Pad: " + std::string(2000, 'p') + "\r\n");
    bool closed = false;
    for (char c : head) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!trickle.send(std::string_view(&c, 1)) || trickle.closed_now()) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(served.results(2), (std::vector<int>{-1, -1}));
}

}  // namespace
}  // namespace keltan::net::http
