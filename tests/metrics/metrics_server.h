#pragma once
// The metrics endpoint's server on a loopback port, run the way the mount
// program's metrics thread runs it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "keltan/init.h"
#include "metrics/http_server.h"
#include "tests/keltan/net/child_process.h"

namespace ZelFileSystem::Admin::testing {

using keltan::net::testing::free_loopback_port;
using keltan::net::testing::loopback_accepts;

// start_http_server on an OS thread of its own with its own runtime, the way
// the mount program's metrics thread runs it.
class MetricsServer {
public:
    explicit MetricsServer(std::string ip, uint16_t port = free_loopback_port())
        : ip_(std::move(ip)), port_(port), thread_([this] {
              EXPECT_EQ(keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}), 0);
              result_ = start_http_server(stop_, ip_, port_);
              errno_ = errno;
              keltan::fini();
              done_ = true;
          }) {}
    ~MetricsServer() { stop(); }

    // Whether it came to accept connections before it ended.
    bool serving() {
        while (!done_) {
            if (loopback_accepts(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    int stop() {
        std::atomic_ref<bool>(stop_).store(true);
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    int error() const { return errno_; }
    bool ended() const { return done_; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& target = "/metrics") const {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }

private:
    bool stop_ = false;
    std::string ip_;
    uint16_t port_;
    int result_ = 0;
    int errno_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace ZelFileSystem::Admin::testing
