// What the path locks write to the program log: the ERROR line of a refused
// request and, behind their switch, the DEBUG lines of every lock.

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/zelfs_log.h"
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/inode_tree_fixture.h"

// The flag is defined with the code that logs. Declaring it here lets the test set
// FLAGS_enable_locking_debug_logs directly.
DECLARE_bool(enable_locking_debug_logs);

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

// Each captured line ends with its message, whichever prologue precedes it.
void expect_messages(CaptureLogOutput& capture, int level, const std::vector<std::string>& expected) {
    auto lines = capture.lines();
    // This must be an ASSERT: the loop runs over the captured lines and indexes expected with the
    // same counter, so a surplus line would read past its end.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // The separator before the message makes the match cover the whole message. Without it, an
        // expected "locking path /a and name with wlock" would also accept a line saying
        // "unlocking path /a and name with wlock".
        EXPECT_TRUE(lines[i].text.ends_with("|" + expected[i] + "\n") ||
                    lines[i].text.ends_with(":" + expected[i] + "\n"))
            << lines[i].text;
        EXPECT_EQ(lines[i].level, level);
    }
}

class PathLockLogTest : public ::testing::Test {
protected:
    // The order of the members matters. The inodes are built from fs and from each other, and
    // scoped needs capture to exist first and to be destroyed after it. Logging is redirected only
    // once the tree stands, so building it adds no lines.
    TreeFs fs;
    Inode* a = fs.add(fs.root(), "a", INODE_DIR);
    Inode* b = fs.add(a, "b", INODE_FILE);
    Inode* c = fs.add(fs.root(), "c", INODE_DIR);
    CaptureLogOutput capture;
    testing::ScopedProgramLog scoped{&capture};
};

TEST_F(PathLockLogTest, ARefusedRequestSaysWhetherItsGuardWasTheLastReference) {
    // Only the directory a is marked stale, yet requests for b are refused too, because a lies on
    // the path from b to the root.
    fs.mark_stale(a);
    const std::string a_id = std::to_string(a->nodeid);
    const std::string b_id = std::to_string(b->nodeid);
    const std::string c_id = std::to_string(c->nodeid);

    EXPECT_EQ(fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_READ).inode, nullptr);
    // A pin is granted even below a stale directory. While it is held, the refused request is not
    // the last reference to b, so its line ends in false where the one before ended in true.
    InodeRef pin_b = fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_PIN);
    EXPECT_EQ(fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_WRITE).inode, nullptr);
    fs.return_inode_ref(pin_b);
    EXPECT_EQ(fs.get_inode_ref(a->nodeid, "b").parent, nullptr);
    InodeRef pin_a = fs.get_inode_ref(a->nodeid, ZelFs::INODE_REF_PIN);
    // One stale side refuses the whole request. The line ends with one answer for each side in
    // order: true for c, which nothing else holds, and false for a, which pin_a still holds.
    ParentRef2 both = fs.get_inode_ref(c->nodeid, "x", a->nodeid, "b");
    EXPECT_EQ(both.ref1.parent, nullptr);
    fs.return_inode_ref(pin_a);

    expect_messages(
        capture, ALOG_ERROR,
        {
            "get inode " + b_id + " failed with -116 trying to invalidate true",
            "get inode " + b_id + " failed with -116 trying to invalidate false",
            "get inode " + a_id + " and name b failed with -116 trying to invalidate true",
            "get inode " + c_id + ":x  " + a_id + ":b failed with -116 trying to invalidate true false",
        });
}

TEST_F(PathLockLogTest, DebugLinesOnlyWhenSwitchedOn) {
    // Each reference is returned at once, so every lock line is followed by its unlock line. The
    // two-sided request writes two of each, which makes twelve lines for the five calls.
    auto take_and_give_back = [&] {
        fs.return_inode_ref(fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_READ));
        fs.return_inode_ref(fs.get_inode_ref(b->nodeid, ZelFs::INODE_REF_WRITE));
        fs.return_inode_ref(fs.get_inode_ref(a->nodeid, "b"));
        fs.return_inode_ref(fs.get_inode_ref(a->nodeid, "none"));
        fs.return_inode_ref(fs.get_inode_ref(a->nodeid, "b", c->nodeid, "none"));
    };
    // This first pass relies on the flag being off by default.
    take_and_give_back();
    EXPECT_TRUE(capture.lines().empty());

    // Restores all flags when the test ends, so the switch does not leak into later tests in the
    // same process.
    gflags::FlagSaver saver;
    FLAGS_enable_locking_debug_logs = true;
    take_and_give_back();
    // The lock on a name depends on whether the entry exists: b is there and is locked for
    // writing, while "none" is absent and gets only a read lock. The unlock lines leave the name
    // out.
    expect_messages(capture, ALOG_DEBUG,
                    {
                        "locking ipath /a/b with rlock",
                        "unlocking path /a/b with rlock",
                        "locking ipath /a/b with wlock",
                        "unlocking path /a/b with wlock",
                        "locking path /a and name b with wlock",
                        "unlocking path /a and name with wlock",
                        "locking path /a and name none with rlock",
                        "unlocking path /a and name with rlock",
                        "locking path1 /a and name1 b with wlock",
                        "locking path2 /c and name2 none with rlock",
                        "unlocking path /a and name with wlock",
                        "unlocking path /c and name with rlock",
                    });
}

}  // namespace
}  // namespace ZelFileSystem
