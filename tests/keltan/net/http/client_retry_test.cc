#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "keltan/fs/localfs.h"
#include "keltan/net/http/client.h"
#include "tests/keltan/common/alog_test_util.h"
#include "tests/keltan/fs/temp_dir.h"
#include "tests/keltan/net/child_process.h"
#include "tests/keltan/net/http/client_fixture.h"
#include "tests/keltan/net/http/scripted_http_peer.h"

namespace keltan::net::http {
namespace {

using testing::Answer;
using testing::ClientTest;
using testing::reply;
using testing::ScriptedPeer;

// Hangs up on the first request it reads, answers every later one.
ScriptedPeer::Script hang_up_on_first() {
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [seen](const std::string&, int) { return (*seen)++ == 0 ? Answer{{}, true} : reply(200, "ok"); };
}

// Builds the thread's dialer before a test that needs its deadline for the
// exchange itself: loading the trust store takes a while.
void warm_up_dialer() {
    std::unique_ptr<Client> client(new_http_client());
    errno = 0;
    delete client->native_connect("127.0.0.1", net::testing::free_loopback_port(), false, -1);
}

// A refused connection is tried again at once: the first attempt and the five
// retries, then the call gives up.
TEST_F(ClientTest, ClosedPortFailsAsRefusedAfterSixAttempts) {
    uint16_t port = net::testing::free_loopback_port();
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(port));
    CaptureLogOutput out;
    errno = 0;
    {
        ScopedLogger capture(default_logger, &out, ALOG_ERROR);
        EXPECT_EQ(client->call(&op), -1);
    }
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(op.status_code, -1);
    auto lines = out.texts();
    auto said = [&](std::string_view text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](auto& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(said("connection refused"), 6);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("connection failed"), std::string::npos) << lines.back();
}

TEST_F(ClientTest, BackOffIsCutByTheDeadline) {
    // Every attempt fails while the head is read; the pauses between them
    // grow 0, 1, 3... seconds, so a deadline of 2.5 s leaves room for two or
    // three attempts (the third at 1 s, with slack for a loaded machine) and
    // then ends the call, long before the sixth. The dialer is built first:
    // loading the system's certificates can take a while under sanitizers.
    ScriptedPeer peer([](const std::string&, int) { return Answer{{}, true}; });
    warm_up_dialer();
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
    op.timeout = Timeout(2'500'000);
    errno = 0;
    EXPECT_EQ(client->call(&op), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(peer.connections(), 2);
    EXPECT_LE(peer.connections(), 3);
}

TEST_F(ClientTest, LastFailedAttemptIsNotFollowedByAPause) {
    // A pause of a second would follow the second attempt, and the deadline
    // would end it as a time-out; with nothing left to try, the call fails
    // at once with what the attempt met.
    ScriptedPeer peer([](const std::string&, int) { return Answer{{}, true}; });
    warm_up_dialer();
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
    op.retry = 1;
    op.timeout = Timeout(800'000);
    errno = 0;
    EXPECT_EQ(client->call(&op), -1);
    EXPECT_NE(errno, ETIMEDOUT);
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(ClientTest, SilentPeerEndsAtTheClientsTimeLimit) {
    ScriptedPeer peer([](const std::string&, int) { return Answer{{}, false, true}; });
    warm_up_dialer();
    client->timeout = 200'000;
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
    errno = 0;
    EXPECT_EQ(client->call(&op), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(ClientTest, ConnectionClosedAfterAnAnswerServesNoMore) {
    // The peer leaves each connection after one answer without saying so; the
    // next call must still succeed, on a fresh connection.
    ScriptedPeer peer([](const std::string&, int) {
        Answer a = reply(200, "one");
        a.close = true;
        return a;
    });
    for (int i = 0; i < 3; i++) {
        Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
        ASSERT_EQ(client->call(&op), 0) << i;
        EXPECT_EQ(body_of(op), "one");
    }
    EXPECT_EQ(peer.connections(), 3);
}

TEST_F(ClientTest, PooledConnectionThatDiesUnderARequestIsReplacedAtOnce) {
    // Each connection answers its first request and hangs up on the second,
    // as a server does whose idle time ran out just as the request came.
    ScriptedPeer peer([](const std::string&, int index) {
        return index == 0 ? reply(200, "ok") : Answer{{}, true};
    });
    for (int i = 0; i < 2; i++) {
        Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
        ASSERT_EQ(client->call(&op), 0) << i;
        EXPECT_EQ(body_of(op), "ok");
    }
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(peer.requests().size(), 3u);
}

TEST_F(ClientTest, MalformedAnswersFail) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not HTTP", "garbage\r\n\r\n"},
        {"status code 1000", "HTTP/1.1 1000 Big\r\nContent-Length: 0\r\n\r\n"},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le"},
        {"nothing", ""},
        {"length too long", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer([&](const std::string&, int) { return Answer{c.bytes, true}; });
        Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
        op.retry = 1;
        errno = 0;
        EXPECT_EQ(client->call(&op), -1) << c.name;
        EXPECT_EQ(op.status_code, -1) << c.name;
        EXPECT_EQ(peer.requests().size(), 2u) << c.name;
    }
}

TEST_F(ClientTest, BodyCutShortFailsTheRead) {
    ScriptedPeer peer([](const std::string&, int) {
        return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfour", true};
    });
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(peer.port()));
    ASSERT_EQ(client->call(&op), 0);
    char buf[16];
    EXPECT_NE(op.resp.read(buf, sizeof(buf)), 10);
}

TEST_F(ClientTest, RetryResendsABufferBodyWhole) {
    ScriptedPeer peer(hang_up_on_first());
    Client::OperationOnStack<16383> op(client.get(), Verb::PUT, url(peer.port()));
    op.req.headers.insert("Content-Length", "7");
    op.body_buffer = {"payload", 7};
    ASSERT_EQ(client->call(&op), 0);
    EXPECT_EQ(op.status_code, 200);
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_TRUE(requests[1].ends_with("\r\n\r\npayload"));
}

TEST_F(ClientTest, StreamBodyIsNotSentTwice) {
    TempDir dir;
    std::ofstream(dir / "body") << "payload";
    std::unique_ptr<fs::IFile> file(open_localfile_adaptor((dir / "body").c_str(), O_RDONLY, 0, 0));
    ASSERT_NE(file, nullptr);
    ScriptedPeer peer(hang_up_on_first());
    Client::OperationOnStack<16383> op(client.get(), Verb::PUT, url(peer.port()));
    op.req.headers.insert("Content-Length", "7");
    op.body_stream = file.get();
    EXPECT_EQ(client->call(&op), -1);
    // Once read, the file cannot be sent from its start again: a second
    // request would carry an empty body under a length of 7.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_TRUE(peer.requests()[0].ends_with("\r\n\r\npayload"));
}

TEST_F(ClientTest, StreamBodyIsNotSentAgainAfterARedirect) {
    TempDir dir;
    std::ofstream(dir / "body") << "payload";
    std::unique_ptr<fs::IFile> file(open_localfile_adaptor((dir / "body").c_str(), O_RDONLY, 0, 0));
    ScriptedPeer peer([](const std::string&, int) { return reply(307, {}, "Location: /b\r\n"); });
    Client::OperationOnStack<16383> op(client.get(), Verb::PUT, url(peer.port(), "/a"));
    op.req.headers.insert("Content-Length", "7");
    op.body_stream = file.get();
    errno = 0;
    EXPECT_EQ(client->call(&op), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_EQ(peer.requests().size(), 1u);
}

}  // namespace
}  // namespace keltan::net::http
