/*
 * Checks how command-line flags turn into the options of the FUSE bridge. Each table row sets a
 * few gflags over their defaults, calls fill_fuse_ll_options and compares the result field by
 * field, so options that must stay unchanged are checked too.
 */
#include "front/fuse_options_fill.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

TEST(FillFuseLLOptions, FromMountOptions) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> flags;
        FuseLLOptions want;
    };
    // Explicit flags win over derived values: the hdfs endpoint alone gives 30, but with
    // negative_timeout set to 0 it gives 0.
    const Case cases[] = {
        {{}, {60, 60, 0, 1, true, false, false}},
        {{{"zel_endpoint", "nn.hdfs.zel-cloud.test"}}, {60, 60, 30, 2, false, false, true}},
        {{{"zel_endpoint", "nn.hdfs.zel-cloud.test"}, {"negative_timeout", "0"}}, {60, 60, 0, 2, false, false, true}},
        {{{"attr_timeout", "0"}}, {0, 0, 0, 0, true, false, false}},
        {{{"attr_timeout", "0"}, {"fuse_attr_timeout", "5"}}, {5, 0, 0, 1, true, false, false}},
        {{{"sync_upload", "false"}}, {60, 60, 0, 1, true, true, false}},
        {{{"sync_upload", "false"}, {"close_to_open", "true"}}, {60, 60, 0, 1, true, false, false}},
        {{{"temp_dir", "/tmp"}}, {60, 60, 0, 1, false, false, false}},
        {{{"temp_dir", "/tmp"}, {"ignore_fsync", "true"}}, {60, 60, 0, 1, true, false, false}},
    };
    for (const auto& c : cases) {
        // Restores all flags at the end of each pass; otherwise one row's settings would leak into
        // the next.
        google::FlagSaver saver;
        // An empty result means the flag is unknown or the value was refused.
        for (const auto& [name, value] : c.flags) ASSERT_FALSE(google::SetCommandLineOption(name, value).empty());
        const FuseLLOptions got = fill_fuse_ll_options();
        const auto label = c.flags.empty() ? std::string("defaults") : std::string(c.flags.back().first);
        EXPECT_EQ(got.attr_timeout, c.want.attr_timeout) << label;
        EXPECT_EQ(got.entry_timeout, c.want.entry_timeout) << label;
        EXPECT_EQ(got.negative_timeout, c.want.negative_timeout) << label;
        EXPECT_EQ(got.readdirplus_mode, c.want.readdirplus_mode) << label;
        EXPECT_EQ(got.ignore_fsync, c.want.ignore_fsync) << label;
        EXPECT_EQ(got.async_upload, c.want.async_upload) << label;
        EXPECT_EQ(got.enable_flock, c.want.enable_flock) << label;
    }
}
