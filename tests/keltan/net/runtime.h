#pragma once
// Test helpers: the calling OS thread as a vCPU with the epoll engine.

#include <gtest/gtest.h>

#include "keltan/io/epoll.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan::net::testing {

using keltan::testing::join;
using keltan::testing::sleep_until;
using keltan::testing::spawn;

class Runtime {
public:
    Runtime() {
        EXPECT_GE(vcpu_init(), 0);
        CURRENT->vcpu->master_engine = new_epoll_master_engine();
    }
    // Threads still waiting for descriptors (say, connection handlers) need
    // the engine until they end.
    ~Runtime() {
        wait_all();
        reset_master_event_engine_default();
        vcpu_fini();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
};

// Every test of the fixture runs on a vCPU.
class RuntimeTest : public ::testing::Test {
    Runtime runtime_;
};

}  // namespace keltan::net::testing
