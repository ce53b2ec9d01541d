#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs a command and returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, out};
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

const std::string kBinary = std::string(ZEL_BINARY_DIR) + "/zelfs2";

}  // namespace

TEST(ZelfsBinary, PrintsVersion) {
    auto [status, out] = run(kBinary + " -v");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "zelfs2 version " ZELFS_TEST_VERSION "\n");
}

TEST(ZelfsBinary, UnknownArgumentsFailWithUsage) {
    auto [status, out] = run(kBinary + " --no-such-flag 2>/dev/null");
    EXPECT_NE(status, 0);
    EXPECT_EQ(out, "");
}
