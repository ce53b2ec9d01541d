/*
 * Pins down how join_paths places the slash: an empty part adds none, "x" and "/y" share one, but
 * "x/" and "/y" keep both, giving "x//y".
 */
#include <gtest/gtest.h>

#include <string>

#include "src/common/utils.h"

namespace {

TEST(JoinPaths, Cases) {
    const struct {
        const char *a, *b, *joined;
    } cases[] = {
        {"", "x", "x"},       {"x", "", "x"},     {"", "", ""},       {"/run/d", "s.sock", "/run/d/s.sock"},
        {"x/", "/y", "x//y"}, {"x/", "y", "x/y"}, {"x", "/y", "x/y"}, {"bucket", "pre/fix", "bucket/pre/fix"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_paths(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

}  // namespace
