#include "keltan/thread/thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "keltan/thread/vcpu.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan {
namespace {

using testing::join;
using testing::spawn;
using testing::VcpuTest;

using ThreadTest = VcpuTest;

TEST_F(ThreadTest, CreatedThreadsRunInOrderAndReturnTheirValue) {
    std::string trace;
    auto a = [&] {
        trace += "a";
        thread_yield();
        trace += "A";
    };
    auto b = [&] {
        trace += "b";
        thread_yield();
        trace += "B";
    };
    thread* ta = spawn(a);
    thread* tb = spawn(b);
    ASSERT_TRUE(ta && tb);
    EXPECT_EQ(READY, thread_stat(ta));
    EXPECT_EQ("", trace);  // creation does not run the thread
    join(ta);
    join(tb);
    EXPECT_EQ("abAB", trace);

    thread* th = thread_create([](void* arg) -> void* { return static_cast<char*>(arg) + 1; }, nullptr, 0, 0,
                               THREAD_JOINABLE);
    ASSERT_NE(nullptr, th);
    EXPECT_EQ(reinterpret_cast<void*>(1), join(th));
}

TEST_F(ThreadTest, SleepWakesAfterTheDeadline) {
    const uint64_t start = __update_now();
    EXPECT_EQ(0, thread_usleep(2000));
    EXPECT_GE(__update_now(), start + 2000);
}

}  // namespace
}  // namespace keltan
