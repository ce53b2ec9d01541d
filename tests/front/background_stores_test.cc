/*
 * Checks how flags and the environment become the store's settings: executor count, proxy and HDFS
 * client options. Flags are global to the process, so each test holds a FlagSaver that puts them
 * back before the next one runs.
 */
#include "front/background_stores.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "front/zel_credentials.h"
#include "options/zelfs_flags.h"
#include "store/hdfs_endpoint.h"

namespace {

// SetCommandLineOption returns an empty string when the flag is unknown or the value does not
// parse, so a misspelt name fails the test.
void set(const char* name, const char* value) { ASSERT_FALSE(google::SetCommandLineOption(name, value).empty()) << name; }

}  // namespace

TEST(BackgroundStores, ExecutorCount) {
    struct Case {
        const char* given;  // nullptr: left at its default of 8
        bool hdfs;
        unsigned hardware;
        uint32_t want;
    };
    // The default of 8 drops to 4 on 4 hardware threads, but an 8 given by the user stays; a
    // hardware count of 0 leaves 8, and HDFS gets 1.
    const Case cases[] = {
        {nullptr, false, 4, 4}, {"8", false, 4, 8}, {nullptr, false, 0, 8}, {nullptr, false, 16, 8}, {nullptr, true, 4, 1},
    };
    for (const auto& c : cases) {
        google::FlagSaver saver;
        if (c.given) set("zel_vcpu_count", c.given);
        EXPECT_EQ(store_executor_count(c.hdfs, c.hardware), c.want) << c.hardware;
    }
}

TEST(BackgroundStores, ProxyFromTheEnvironmentOnlyWhenNotGiven) {
    google::FlagSaver saver;
    setenv("ZELFS_PROXY", "http://env-proxy:1", 1);
    take_environment_secrets();
    EXPECT_EQ(make_obj_store_options(false).http_proxy, "http://env-proxy:1");
    set("http_proxy", "http://flag-proxy:2");
    EXPECT_EQ(make_obj_store_options(false).http_proxy, "http://flag-proxy:2");
    take_environment_secrets();
}

TEST(BackgroundStores, HdfsClientOptionsKeepTheUsersEntries) {
    google::FlagSaver saver;
    set("zel_endpoint", "nn.hdfs.zel-cloud.test");
    set("zel_hdfs_client_options", "logger.dir=/mine");
    set("log_dir", "/var/log/zelfs2");
    set("attr_timeout", "5");
    const auto options = make_obj_store_options(true);
    EXPECT_NE(options.hdfs_client_options.find("logger.dir=/mine"), std::string::npos) << options.hdfs_client_options;
    // The user's logger.dir keeps out the one derived from log_dir, while logger.appender, which
    // the user did not give, is still added.
    EXPECT_EQ(options.hdfs_client_options.find("logger.dir=/var"), std::string::npos);
    EXPECT_NE(options.hdfs_client_options.find("logger.appender=file"), std::string::npos);
    // attr_timeout counts seconds: 5 becomes 5000 milliseconds.
    EXPECT_NE(options.hdfs_client_options.find("fs.zel.randomwrite.sync.interval.millisecond=5000"), std::string::npos);
    EXPECT_TRUE(options.enable_symlink);
    EXPECT_EQ(options.max_list_ret_count, 1000);
    EXPECT_EQ(options.user_agent, "zelfs2-" ZELFS_TEST_VERSION);
}
