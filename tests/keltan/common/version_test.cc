/*
 * Checks version comparison on pairs of dotted strings, on components that are not numbers, and
 * against the version of the running kernel.
 */
#include "keltan/common/version.h"

#include <gtest/gtest.h>

namespace {

int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(VersionCompareTest, ComparesDottedNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Components compare as numbers, so 4.15 is above 4.9, and a trailing .0 still puts 4.15.0
    // above 4.15.
    const Case cases[] = {
        {"4.15", "4.9", 1},    {"4.15.0", "4.15", 1}, {"1.2", "1.2.3", -1}, {"1.2", "1.2", 0},
        {"", "1", -1},         {"10", "9", 1},        {"04", "4", 1},       {"1..2", "1.2", 1},
        {"5.4.0", "5.10", -1}, {"2.0", "10.0", -1},
    };
    for (const auto& c : cases) {
        // An untouched 99 would reduce to 1 and fail the rows that expect 0 or -1.
        int result = 99;
        EXPECT_EQ(version_compare(c.a, c.b, result), 0) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(result), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(VersionCompareTest, RejectsNonNumericComponents) {
    int result;
    EXPECT_EQ(version_compare("abc", "1", result), -1);
    EXPECT_EQ(version_compare("1.x", "1.2", result), -1);
}

TEST(VersionCompareTest, RunningKernelIsNewerThanAncientOne) {
    int result = 0;
    ASSERT_EQ(kernel_version_compare("2.6", result), 0);
    EXPECT_GT(result, 0);
    ASSERT_EQ(kernel_version_compare("999.0", result), 0);
    EXPECT_LT(result, 0);
}

}  // namespace
