#include <gtest/gtest.h>

#include <regex>

#include "tests/front/run_zelfs.h"

TEST(ZelfsBinary, PrintsVersionWhateverElseTheCommandLineHolds) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-v"}, {"-v", "mount", "/mnt"}, {"--version"}}) {
        const auto run = run_zelfs(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(std::regex_match(run.out, std::regex("Version ID: " ZELFS_TEST_VERSION " \n"
                                                         "Commit  ID: [0-9a-f]{40} \n"
                                                         "Build Time: .+ \n")))
            << run.out;
    }
}

TEST(ZelfsBinary, UnknownArgumentsFailWithUsage) {
    const auto run = run_zelfs({"--no-such-flag"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
}
