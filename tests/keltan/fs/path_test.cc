/*
 * Checks path splitting, the climb check, recursive directory creation on a real local file
 * system, and an in-memory tree that maps paths to untyped pointers. The first two need only
 * strings. The directory tests run on a file system rooted in a temporary directory and look at
 * the outcome with plain stat, outside the code under test. The tree tests start from a root node
 * on the stack and read errno straight after a failing call. Rows of the directory and tree tables
 * share one directory or tree, so a row meets whatever the rows before it left.
 */
#include "keltan/fs/path.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keltan/fs/localfs.h"
#include "keltan/fs/path_tree.h"
#include "tests/keltan/fs/temp_dir.h"

namespace {

using keltan::fs::IFileSystem;
using keltan::fs::Path;
using keltan::fs::Tree;

// Copies each view into an owned string, so the result compares by value and does not depend on
// the path's buffer.
std::vector<std::string> components(Path path) {
    std::vector<std::string> out;
    for (std::string_view part : path) out.emplace_back(part);
    return out;
}

TEST(Path, ComponentsSkipSlashRunsAndStopAtTheEndOrATerminator) {
    using V = std::vector<std::string>;
    EXPECT_EQ(components("/a//b/c/"), (V{"a", "b", "c"}));
    EXPECT_EQ(components("a"), (V{"a"}));
    EXPECT_EQ(components("///"), V{});
    EXPECT_EQ(components(""), V{});
    EXPECT_EQ(components(static_cast<const char*>(nullptr)), V{});
    // A view ends at its length even without a terminator.
    EXPECT_EQ(components(std::string_view("x/yz/w", 3)), (V{"x", "y"}));
    // The array holds six characters with its closing terminator, so the view covers five and
    // keeps the embedded one inside. Splitting must stop there, and "r" never shows up.
    const char embedded[] = "p/q\0r";
    EXPECT_EQ(components(std::string_view(embedded, sizeof(embedded) - 1)), (V{"p", "q"}));
}

TEST(Path, LevelValidRefusesClimbingAboveTheStart) {
    // The depth may never drop below zero on the way, whatever the end result. "/a/./../../b" goes
    // 1, 1, 0, -1 and is refused although "b" would bring it back to 0, while "/a/b/../.." goes 1,
    // 2, 1, 0 and passes. "..." and "..a" count as ordinary names.
    struct Case {
        const char* path;
        bool valid;
    } cases[] = {
        {"a/../b", true}, {"a/../..", false}, {"../x", false}, {"..", false},    {"", true},
        {"./.", true},    {"/a/b/../..", true}, {"/a/./../../b", false}, {"a/b/../../c/..", true},
        {"...", true},    {"..a/..", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Path(c.path).level_valid(), c.valid) << c.path;
    }
}

class MkdirRecursive : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after `dir`, so the directory exists when the file system is rooted in it and is
    // removed only after the file system is gone.
    std::unique_ptr<IFileSystem> fs{new_localfs_adaptor(dir.path().c_str(), keltan::fs::ioengine_psync)};

    bool is_dir(const std::string& name) {
        struct stat st;
        return ::stat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};

TEST_F(MkdirRecursive, CreatesEveryComponentThatASlashFollows) {
    struct Case {
        const char* path;
        std::vector<std::string> made, not_made;
    } cases[] = {
        {"x/y/", {"x", "x/y"}, {}},
        {"/a/b", {"a"}, {"a/b"}},
        {"/a/b/c/d", {"a", "a/b", "a/b/c"}, {"a/b/c/d"}},  // a and a/b exist already
        {"/", {}, {}},
        {"", {}, {}},
    };
    // The rows build on each other: the second leaves "a" in place, so the third has to accept an
    // existing directory and go on to make "a/b" and "a/b/c".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(keltan::fs::mkdir_recursive(c.path, fs.get(), 0755), 0);
        for (const auto& d : c.made) EXPECT_TRUE(is_dir(d)) << d;
        for (const auto& d : c.not_made) EXPECT_FALSE(is_dir(d)) << d;
    }
}

TEST_F(MkdirRecursive, FailsWithTheErrorOfMkdirOrForAnOverlongPath) {
    ASSERT_EQ(::close(::creat((dir / "file").c_str(), 0644)), 0);
    // "file" already exists, which is not an error in itself; the failure comes one component
    // later, when "sub" is to be made below a regular file.
    EXPECT_EQ(keltan::fs::mkdir_recursive("/file/sub/", fs.get(), 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);

    // These two lengths sit on either side of the limit: 4094 characters are accepted and 4095 are
    // refused.
    std::string longest(4094, 'a');
    std::string too_long(4095, 'a');
    errno = 0;
    EXPECT_EQ(keltan::fs::mkdir_recursive(too_long, fs.get(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Within the limit: its one component ends in no "/", so nothing is made.
    EXPECT_EQ(keltan::fs::mkdir_recursive(longest, fs.get(), 0755), 0);
}

TEST(PathTree, FilesAndDirectories) {
    Tree::Node root;
    int a = 1, b = 2;
    // The last argument decides whether missing parents are made: without it the absent "d" gives
    // ENOENT, with it "d" appears along with the file.
    EXPECT_EQ(root.creat("d/f", &a, false), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(root.creat("d/f", &a, true), 0);
    EXPECT_EQ(root.creat("d/f", &b, false), -1);
    EXPECT_EQ(errno, EEXIST);
    // The result tells the kind: 2 for a directory, 1 for a file, -1 for a missing name and -2 for
    // an empty path.
    EXPECT_EQ(root.stat("d"), 2);
    EXPECT_EQ(root.stat("d/"), 2);
    EXPECT_EQ(root.stat("d/f"), 1);
    EXPECT_EQ(root.stat("d/g"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(root.stat(""), -2);
    EXPECT_EQ(errno, EINVAL);

    void* value = nullptr;
    // Still `&a`, so the refused second creat did not replace the stored pointer.
    EXPECT_EQ(root.read("/d/f", &value), 0);
    EXPECT_EQ(value, &a);
    EXPECT_EQ(root.write("d/f", &b), 0);
    EXPECT_EQ(root.read("d/f", &value), 0);
    EXPECT_EQ(value, &b);

    // Paths given to the returned node are relative to it. The node belongs to the tree, so `d`
    // must not be used once the directory is removed below.
    Tree::Node* d = root.chdir("d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->stat("f"), 1);
    EXPECT_EQ(root.chdir("d/f"), nullptr);
    EXPECT_EQ(errno, EEXIST);

    // A directory goes only when empty, hence the unlink before the second attempt, which also
    // shows that a trailing slash is accepted.
    EXPECT_EQ(root.rmdir("d"), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(root.unlink("d/f"), 0);
    EXPECT_EQ(root.rmdir("d/"), 0);
    EXPECT_EQ(root.stat("d"), -1);
}

TEST(PathTree, ErrorsByKindOfName) {
    Tree::Node root;
    int v = 0;
    void* value;
    ASSERT_EQ(root.mkdir("a/b", true), 0);
    ASSERT_EQ(root.creat("a/f", &v, false), 0);
    struct Case {
        const char* what;
        // The calls capture the tree and the variables by reference and run in the loop below,
        // while those are still alive.
        std::function<int()> call;
        int err;
    } cases[] = {
        {"mkdir existing", [&] { return root.mkdir("a/b", false); }, EEXIST},
        {"mkdir without parent", [&] { return root.mkdir("x/y", false); }, ENOENT},
        {"mkdir below a file", [&] { return root.mkdir("a/f/y", true); }, EEXIST},
        {"mkdir of the root", [&] { return root.mkdir("/", false); }, EEXIST},
        {"empty directory path", [&] { return root.mkdir("", false); }, EINVAL},
        {"rmdir missing", [&] { return root.rmdir("a/zz"); }, ENOENT},
        {"rmdir of a file", [&] { return root.rmdir("a/f"); }, ENOTDIR},
        {"rmdir of the root", [&] { return root.rmdir("//"); }, EINVAL},
        {"read of a directory", [&] { return root.read("a/b", &value); }, EISDIR},
        {"read missing", [&] { return root.read("a/g", &value); }, ENOENT},
        {"empty file path", [&] { return root.read("", &value); }, EINVAL},
        {"write of a directory", [&] { return root.write("a/b", &v); }, EISDIR},
        {"unlink of a directory", [&] { return root.unlink("a/b"); }, EISDIR},
        {"unlink missing", [&] { return root.unlink("a/g"); }, ENOENT},
        {"file path ending in /", [&] { return root.creat("a/g/", &v, false); }, EINVAL},
        {"dot-dot on the way", [&] { return root.creat("a/../g", &v, true); }, EINVAL},
        {"creat over a directory", [&] { return root.creat("a/b", &v, false); }, EEXIST},
    };
    for (const Case& c : cases) {
        // Neighbouring rows often expect the same error, so a value left by the row before could
        // otherwise pass for this one's.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    EXPECT_EQ(root.stat("/"), 2);
    EXPECT_EQ(root.stat("a/b"), 2);
}

}  // namespace
