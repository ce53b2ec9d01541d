// Administration commands: the dispatch of requests, and the socket that a
// file system serves from init until it stops.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "keltan/executor.h"
#include "metrics/metrics_node.h"
#include "metrics/stats_client.h"
#include "metrics/uds_server.h"
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/inode_tree_fixture.h"
#include "tests/src/fs/store_env_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::StoreEnv;
using testing::FsLogCapture;
using testing::TreeFs;

// Command names must match exactly, case included: "Stats", "stat" and "set-metric" are refused
// although "stats" and "set-metrics" exist. The refusal is an ordinary reply that quotes both
// words.
TEST(AdminCommandsTest, UnknownCommandsGetTheRefusalWithCommandAndArgument) {
    TreeFs fs;
    struct Case {
        std::string_view command, argument;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"Stats", "1", "Not supported for action \"Stats\" and param \"1\""},
        {"stat", "1", "Not supported for action \"stat\" and param \"1\""},
        {"set-metric", "all", "Not supported for action \"set-metric\" and param \"all\""},
        {"", "", "Not supported for action \"\" and param \"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(fs.process_uds_request(c.command, c.argument), c.want);
}

TEST(AdminCommandsTest, SetMetricsSwitchesEveryTypeOnAndStatsAnswersAnyWindow) {
    TreeFs fs;
    // The mask is global to the process, so it is put back right after the check; other tests
    // would otherwise run with all metrics on.
    const uint32_t saved = Metric::g_enabled_metrics_mask.load();
    EXPECT_EQ(fs.process_uds_request("set-metrics", "all"), "Enabled all metrics.");
    // One bit per type, all set: with three types this would be (1 << 3) - 1 = 7.
    EXPECT_EQ(Metric::g_enabled_metrics_mask.load(), (1u << Metric::kMetricsTypeCount) - 1);
    Metric::g_enabled_metrics_mask.store(saved);
    // Text without leading digits and a missing argument are a window of 0 s.
    for (std::string_view arg : {"10", "abc", ""}) {
        const std::string reply = fs.process_uds_request("stats", arg);
        EXPECT_EQ(reply.find("Not supported"), std::string::npos) << arg;
    }
}

// Server and client share this process, so the path made from its pid is the one the file system
// listens on. It is also the same in each test, which therefore has to leave it free.
class AdminServerTest : public ::testing::Test {
protected:
    static ZelFsOptions options(bool admin) {
        ZelFsOptions o;
        o.enable_admin_server = admin;
        return o;
    }
    // One request through the real client, from a runtime thread.
    int ask(const std::string& command, const std::string& argument, std::string* reply) {
        // The lambda captures by reference, which holds because perform returns its result and so
        // waits for it to finish.
        return client_.perform([&] { return Admin::send_uds_request(path_, command, argument, *reply); });
    }

    const std::string path_ = Admin::generate_uds_path_from_pid(getpid());
    keltan::Executor client_;
    StoreEnv stores_{1};
};

TEST_F(AdminServerTest, ServesFromInitUntilStoppedAndLeavesNoSocket) {
    FsLogCapture log;
    TreeFs fs(options(true), stores_.env());
    ASSERT_EQ(fs.init(), 0);
    struct stat st;
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type and keeps the permission and special bits: only the owner may
    // connect.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(log.count("Start uds server: " + path_), 1u);

    std::string reply;
    ASSERT_EQ(ask("bogus", "7", &reply), 0);
    EXPECT_EQ(reply, "Not supported for action \"bogus\" and param \"7\"");
    ASSERT_EQ(ask("stats", "5", &reply), 0);
    EXPECT_EQ(reply.find("Not supported"), std::string::npos);

    // Stopping has to remove the socket file as well as end the server; the lstat below must find
    // nothing.
    fs.stop_background_threads();
    EXPECT_EQ(log.count("Destroy uds server"), 1u);
    EXPECT_NE(::lstat(path_.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(AdminServerTest, SwitchedOffThereIsNoSocket) {
    FsLogCapture log;
    TreeFs fs(options(false), stores_.env());
    ASSERT_EQ(fs.init(), 0);
    struct stat st;
    EXPECT_NE(::lstat(path_.c_str(), &st), 0);
    fs.stop_background_threads();
    // The shared part of the start and the destroy message, so neither may have been logged.
    EXPECT_EQ(log.count("uds server"), 0u);
}

}  // namespace
}  // namespace ZelFileSystem
