/*
 * Runs the zelfs binary through run_zelfs and checks its exit status and printed text, for the
 * version flags and for an unknown flag.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/front/run_zelfs.h"

namespace {

bool is_commit_id(const std::string& text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](char c) { return isdigit(c) || (c >= 'a' && c <= 'f'); });
}

}  // namespace

TEST(ZelfsBinary, PrintsVersionWhateverElseTheCommandLineHolds) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v"}, {"-v", "mount", "/mnt"}, {"--version"}}) {
        const auto run = run_zelfs(args);
        EXPECT_EQ(run.status, 0);
        // Expected output is three lines, each ending in a space and a newline, with 40 lowercase
        // hex digits after this head.
        const std::string head = "Version ID: " ZELFS_TEST_VERSION " \nCommit  ID: ";
        // Stops the test on a mismatch, since the substr below throws when the output is shorter
        // than head.
        ASSERT_EQ(run.out.compare(0, head.size(), head), 0) << run.out;
        EXPECT_TRUE(is_commit_id(run.out.substr(head.size(), 40))) << run.out;
        const std::string tail = run.out.substr(head.size() + 40);
        EXPECT_EQ(tail.compare(0, 15, " \nBuild Time: 2"), 0) << run.out;
        EXPECT_EQ(tail.substr(tail.size() - 2), " \n");
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3);
    }
}

TEST(ZelfsBinary, UnknownArgumentsFailWithUsage) {
    const auto run = run_zelfs({"--no-such-flag"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
}
