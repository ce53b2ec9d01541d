// Link targets: their normal form, the path between two directories, and
// what readlink shows from a link's directory for a target kept from the root.

#include "store/symlink_target.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ZelFileSystem {
namespace {

TEST(SymlinkTargetTest, NormalFormsAndRelativePaths) {
    const std::vector<std::pair<const char*, const char*>> normal = {
        {"a/./b/../c", "a/c"},  {"a//b///c", "a/b/c"}, {"./a", "a"},    {"a/..", "."},
        {"../../a", "../../a"}, {"a/../../b", "../b"}, {"/../a", "/a"}, {"/a/b/", "/a/b/"},
        {"a/b/..", "a/"},       {"../", ".."},         {".", "."},      {"/", "/"},
    };
    for (const auto& [in, want] : normal) EXPECT_EQ(normalize_symlink_target(in), want) << in;

    struct Case {
        const char* from;
        const char* to;
        const char* want;
    };
    const std::vector<Case> relative = {
        {"/", "x/y", "x/y"},  {"/x", "x/y", "y"}, {"/z", "x/y", "../x/y"},      {"/a/b", "a", ".."},
        {"/a/b", "a/b", "."}, {"/", "", "."},     {"/a/b/c", "a/d", "../../d"}, {"/ab", "a/b", "../a/b"},
    };
    for (const auto& c : relative) {
        EXPECT_EQ(relative_symlink_target(c.from, c.to), c.want) << c.from << " -> " << c.to;
    }
}

// A target written in normal form reads back as written, from any depth.
TEST(SymlinkTargetTest, ShownFromTheLinksDirectoryByTheShortestPath) {
    struct Case {
        const char* link;
        const char* stored;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"/sl/l1", "sl/nonexistent", "nonexistent"},
        {"/sl/l2", "sl/a/b/c", "a/b/c"},
        {"/sl/l3", "x", "../x"},
        {"/l", "x/y", "x/y"},
        {"/a/b/l", "a/c/d", "../c/d"},
        {"/a/b/l", "a", ".."},
        {"/a/l", "a/b/", "b/"},
        {"/l", "a/", "a/"},
        {"/a/b/l", "a/", ".."},
        {"/a/l", "a/", "."},
        {"/a/b/l", ".", "../.."},
        {"/l", ".", "."},
        {"/ab/l", "a/b", "../a/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_symlink_target(c.link, c.stored), c.shown) << c.link << " -> " << c.stored;
    }
}

}  // namespace
}  // namespace ZelFileSystem
