#pragma once
// Test helpers: a vCPU on the test's own OS thread, and vCPUs on OS threads
// of their own.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

namespace keltan::testing {

// Every test of the fixture runs as the OS thread's own context of a vCPU.
class VcpuTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(vcpu_init(), 0); }
    void TearDown() override { ASSERT_GE(vcpu_fini(), 0); }
};

// Runs `body` on a new OS thread that is a vCPU for the body's duration.
class VcpuThread {
public:
    explicit VcpuThread(std::function<void()> body)
        : os_thread_([body = std::move(body)] {
              EXPECT_GT(vcpu_init(), 0);
              body();
              EXPECT_GE(vcpu_fini(), 0);
          }) {}
    ~VcpuThread() { join(); }
    void join() {
        if (os_thread_.joinable()) os_thread_.join();
    }

private:
    std::thread os_thread_;
};

// Creates a joinable thread running `f`.
template <typename F>
thread* spawn(F& f) {
    thread* th = thread_create(
        [](void* arg) -> void* {
            (*static_cast<F*>(arg))();
            return nullptr;
        },
        &f);
    if (th) thread_enable_join(th);
    return th;
}

inline void* join(thread* th) {
    return thread_join(reinterpret_cast<join_handle*>(th));
}

// Sleeps the calling keltan thread in short slices until `done()` holds. No
// time limit: how soon other threads get there depends on the machine, and a
// wait that never ends fails by the test's own time limit.
template <typename Done>
void sleep_until(Done done) {
    while (!done()) thread_usleep(Timeout(1000));
}

}  // namespace keltan::testing
