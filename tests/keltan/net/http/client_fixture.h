#pragma once
// Tests of the HTTP client run on a runtime started the way the program
// starts it, so that the dialer's stop hook runs when each test ends.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keltan/net/http/client.h"
#include "keltan/init.h"

namespace keltan::net::http::testing {

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(keltan::init(INIT_EVENT_EPOLL, 0, {}), 0); }
    void TearDown() override {
        client.reset();
        keltan::fini();
    }

    // The rest of the response body, read until it ends.
    static std::string body_of(Client::Operation& op) {
        std::string body;
        char buf[65536];
        ssize_t n;
        while ((n = op.resp.read(buf, sizeof(buf))) > 0) body.append(buf, n);
        EXPECT_EQ(n, 0) << "errno " << errno;
        return body;
    }

    static std::string url(uint16_t port, std::string_view target = "/") {
        return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
    }

    std::unique_ptr<Client> client{new_http_client()};
};

}  // namespace keltan::net::http::testing
