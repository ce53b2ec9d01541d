/*
 * Exercises fault points that are armed with a run count and a skip count in the global injector
 * and hit through ZELFS_FAULT_POINT. The fixture installs a new injector for each test and routes
 * the log into a capture, so a test can check both whether an action ran and what was logged.
 * Later tests cover racing threads, actions that hit other points, and empty actions.
 */
#include "src/common/fault_injector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "src/common/zelfs_log.h"
#include "tests/keltan/common/alog_test_util.h"

namespace {

// An injector installed for the test, with the program's lines captured.
class FaultPoints : public ::testing::Test {
protected:
    FaultPoints() {
        g_fault_injector = std::make_unique<FaultInjector>();
        // saved_ptr_ already holds the previous pointer here, because member initializers run
        // before the constructor body.
        zelfs_logger_ptr = &zelfs_logger;
    }
    // The body runs before the members are destroyed, so the old pointer is back before logger_
    // and out_ go away.
    ~FaultPoints() override {
        g_fault_injector.reset();
        zelfs_logger_ptr = saved_ptr_;
    }

    // Hits `id` once; true when the action ran.
    static bool hit(FaultInjectionId id) {
        bool ran = false;
        ZELFS_FAULT_POINT(id, [&] { ran = true; });
        return ran;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        // Keeps the text after the last '|'. Without one, npos + 1 wraps to 0 and the whole line
        // is kept. The newline stays, so expected messages end in one.
        for (const auto& t : out_.texts()) out.push_back(t.substr(t.rfind('|') + 1));
        return out;
    }

    // Must precede logger_, which takes its address and is destroyed before it.
    CaptureLogOutput out_;
    ScopedLogger logger_{zelfs_logger, &out_, ALOG_DEBUG};
    Logger* saved_ptr_ = zelfs_logger_ptr;
};

TEST_F(FaultPoints, SkipsThenFiresThenIsRemoved) {
    // Two runs after one skip: hit 1 is skipped, hits 2 and 3 fire, and hit 4 finds the entry
    // gone.
    g_fault_injector->arm(FI_ZelError_5xx, {2, 1});
    const bool ran[] = {hit(FI_ZelError_5xx), hit(FI_ZelError_5xx), hit(FI_ZelError_5xx),
                        hit(FI_ZelError_5xx)};
    EXPECT_FALSE(ran[0]);
    EXPECT_TRUE(ran[1]);
    EXPECT_TRUE(ran[2]);
    EXPECT_FALSE(ran[3]);
    // Counts are logged as they stood before the hit used one up, and the skipped hit is logged
    // too. The fourth hit adds no line.
    const std::vector<std::string> expected = {
        "inject fault hit FI_ZelError_5xx with params run count 2 skip count 1\n",
        "inject fault hit FI_ZelError_5xx with params run count 2 skip count 0\n",
        "inject fault hit FI_ZelError_5xx with params run count 1 skip count 0\n",
    };
    EXPECT_EQ(messages(), expected);
    EXPECT_FALSE(g_fault_injector->entry(FI_ZelError_5xx));
}

TEST_F(FaultPoints, UnarmedAndExhaustedPointsAreInert) {
    // A zero run count neither fires nor logs, and the entry stays until disarmed, unlike one used
    // up by firing.
    g_fault_injector->arm(FI_Forget_Delay, {0, 0});
    EXPECT_FALSE(hit(FI_Forget_Delay));
    EXPECT_FALSE(hit(FI_ZelError_Call_Failed));
    EXPECT_TRUE(messages().empty());
    ASSERT_TRUE(g_fault_injector->entry(FI_Forget_Delay));
    EXPECT_EQ(g_fault_injector->entry(FI_Forget_Delay)->to_string(), "run count 0 skip count 0");
    g_fault_injector->disarm(FI_Forget_Delay);
    EXPECT_FALSE(g_fault_injector->entry(FI_Forget_Delay));
}

TEST_F(FaultPoints, NoInjectorNoAction) {
    g_fault_injector.reset();
    EXPECT_FALSE(hit(FI_ZelError_5xx));
}

TEST_F(FaultPoints, IdsAndNames) {
    const struct {
        int id;
        std::string_view name;
    } cases[] = {
        {0, "FI_Invalid"},
        {5, "FI_ZelError_5xx"},
        {10, "FI_Readdir_list_Delay"},
        {21, "FI_Lookup_Delay_Before_Getting_ZEL_Response"},
        {26, "FI_Do_Refill_Range_Delay_Before_Release"},
        {43, "FI_Hdfs_UserGroup_Mapping"},
        {51, "FI_Upload_BodyWriter_Partial_Fail"},
    };
    for (const auto& c : cases) EXPECT_EQ(FaultInjectionName[c.id], c.name) << c.id;
    // Ids run from 0 to 51, so the table needs 52 names to cover the last one.
    EXPECT_EQ(std::size(FaultInjectionName), 52u);
    EXPECT_EQ(FI_ZelError_5xx, 5);
    EXPECT_EQ(FI_Upload_BodyWriter_Partial_Fail, 51);
}

TEST_F(FaultPoints, TwoThreadsRaceForOneFiring) {
    for (int round = 0; round < 50; ++round) {
        // Armed again each round, since the single firing uses the entry up.
        g_fault_injector->arm(FI_Lookup_Zel_Failure, {1, 0});
        std::atomic<int> fired{0};
        std::atomic<bool> go{false};
        auto racer = [&] {
            // Holds both threads until go is set, so that their hits come close together.
            while (!go) {
            }
            ZELFS_FAULT_POINT(FI_Lookup_Zel_Failure, [&] { ++fired; });
        };
        std::thread a(racer), b(racer);
        go = true;
        a.join();
        b.join();
        EXPECT_EQ(fired, 1);
    }
}

// The action runs outside the injector's lock: another thread hits a point
// while an action is still running.
TEST_F(FaultPoints, ActionRunsOutsideTheLock) {
    g_fault_injector->arm(FI_Forget_Delay, {1, 0});
    g_fault_injector->arm(FI_ZelError_Call_Failed, {1, 0});
    bool other_ran = false;
    ZELFS_FAULT_POINT(FI_Forget_Delay, [&] {
        // std::launch::async forces a separate thread; a deferred task would not start during
        // wait_for and would never report ready.
        auto other = std::async(std::launch::async, [&] { other_ran = hit(FI_ZelError_Call_Failed); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    });
    EXPECT_TRUE(other_ran);
}

TEST_F(FaultPoints, EmptyActionOfAFiringPointThrows) {
    // Arming is essential: an empty std::function throws only when it is called, which takes a
    // point that fires.
    g_fault_injector->arm(FI_Data_Sync_Failed, {1, 0});
    EXPECT_THROW(g_fault_injector->fault_injection(FI_Data_Sync_Failed, nullptr), std::bad_function_call);
}

}  // namespace
