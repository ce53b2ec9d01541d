#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keltan/net/http/client.h"
#include "tests/keltan/net/http/client_fixture.h"
#include "tests/keltan/net/http/nginx_fixture.h"
#include "tests/support/outside_program.h"

namespace keltan::net::http {
namespace {

using testing::Nginx;

class ClientNginxTest : public testing::ClientTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(zelfs::testing::program_installed(testing::kNginxBinary));
        ClientTest::SetUp();
        nginx = std::make_unique<Nginx>();
        ASSERT_TRUE(nginx->started()) << "see " << nginx->error_log();
    }

    std::unique_ptr<Nginx> nginx;
};

TEST_F(ClientNginxTest, KeepAliveRequestsShareOneConnection) {
    std::string content = nginx->put_file("small", 1024);
    std::string first_connection;
    for (int i = 0; i < 5; i++) {
        Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(nginx->port(), "/small"));
        ASSERT_EQ(client->call(&op), 0);
        EXPECT_EQ(op.status_code, 200);
        EXPECT_EQ(body_of(op), content);
        std::string connection(op.resp.headers.get_value("X-Connection"));
        if (i == 0) first_connection = connection;
        EXPECT_EQ(connection, first_connection) << "request " << i;
    }
}

TEST_F(ClientNginxTest, LargeBodyArrivesWhole) {
    std::string content = nginx->put_file("large", 8 << 20);
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(nginx->port(), "/large"));
    ASSERT_EQ(client->call(&op), 0);
    EXPECT_EQ(op.status_code, 200);
    EXPECT_EQ(op.resp.resource_size(), 8 << 20);
    std::string body = body_of(op);
    EXPECT_EQ(body.size(), content.size());
    EXPECT_TRUE(body == content);
}

TEST_F(ClientNginxTest, RangesReturnTheirPart) {
    std::string content = nginx->put_file("ranged", 10000);
    struct Case {
        std::string range;
        size_t offset, size;
    } cases[] = {
        {"bytes=0-99", 0, 100},
        {"bytes=9990-", 9990, 10},
        {"bytes=-7", 9993, 7},
        {"bytes=4096-8191", 4096, 4096},
    };
    for (const Case& c : cases) {
        Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(nginx->port(), "/ranged"));
        op.req.headers.insert("Range", c.range);
        ASSERT_EQ(client->call(&op), 0);
        EXPECT_EQ(op.status_code, 206) << c.range;
        EXPECT_EQ(op.resp.resource_size(), 10000) << c.range;
        EXPECT_EQ(op.resp.body_size(), c.size) << c.range;
        EXPECT_TRUE(body_of(op) == content.substr(c.offset, c.size)) << c.range;
    }
}

TEST_F(ClientNginxTest, ChunkedBodiesAndHeadAnswersLeaveTheConnectionUsable) {
    std::string content = nginx->put_file("chunked/text", 100000);
    std::string rewritten = content;
    for (size_t at = 0; (at = rewritten.find("zz", at)) != std::string::npos; at += 2)
        rewritten.replace(at, 2, "ZZ");
    for (Verb verb : {Verb::GET, Verb::HEAD, Verb::GET}) {
        Client::OperationOnStack<16383> op(client.get(), verb, url(nginx->port(), "/chunked/text"));
        ASSERT_EQ(client->call(&op), 0);
        EXPECT_EQ(op.status_code, 200);
        if (verb == Verb::HEAD) {
            EXPECT_EQ(op.resp.body_size(), 0u);
            continue;
        }
        EXPECT_EQ(op.resp.headers.get_value("Transfer-Encoding"), "chunked");
        EXPECT_TRUE(body_of(op) == rewritten);
    }
}

TEST_F(ClientNginxTest, MissingFileIsA404Result) {
    Client::OperationOnStack<16383> op(client.get(), Verb::GET, url(nginx->port(), "/absent"));
    ASSERT_EQ(client->call(&op), 0);
    EXPECT_EQ(op.status_code, 404);
}

}  // namespace
}  // namespace keltan::net::http
