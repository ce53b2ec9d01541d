// The dirty state every writer shares: the writer's flag, the inode's flags,
// dirty_fh and the file system's set of dirty inodes move together, once.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <mutex>
#include <string>
#include <vector>

#include "src/common/zelfs_log.h"
#include "src/fs/write/zel_writer.h"
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/inode_tree_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

// Only what the base leaves abstract.
class BareWriter : public ZelWriter {
public:
    using ZelWriter::ZelWriter;
    int open() override { return 0; }
    // Reports all size bytes as written and touches no state, so the writer's flag changes only
    // through mark_dirty and mark_clean.
    ssize_t pwrite(uint64_t size, int64_t, const void*, fuse_bufvec*, const std::string*) override {
        return ssize_t(size);
    }
    int flush() override { return 0; }
};

class ZelWriterTest : public ::testing::Test {
protected:
    bool in_dirty_set(uint64_t nodeid) {
        std::lock_guard lock(fs.dirty_inodes_mutex_);
        return fs.dirty_inodes_.count(nodeid) != 0;
    }

    // Declared ahead of the inode pointers because members initialize in declaration order and
    // both inodes are added to this tree.
    TreeFs fs;
    FileInode* file = static_cast<FileInode*>(fs.add(fs.root(), "f", INODE_FILE));
    FileInode* other = static_cast<FileInode*>(fs.add(fs.root(), "g", INODE_FILE));
};

TEST_F(ZelWriterTest, DirtyAndCleanMoveEveryFlagOnceAndLogOnce) {
    CaptureLogOutput capture;
    testing::ScopedProgramLog scoped{&capture};
    BareWriter writer(&fs, "/f", file, 0);
    BareWriter other_writer(&fs, "/g", other, 0);
    // Dirtied first so that the set holds two inodes when writer is cleaned, which shows that
    // mark_clean takes out only its own.
    other_writer.mark_dirty();
    // The size shows up in the clean line, and a nonzero attr_time makes its later reset to 0
    // visible.
    file->size = 42;
    file->attr_time = 12345;

    // The second round must change and log nothing; the line counts at the end catch a repeat.
    for (int i = 0; i < 2; ++i) writer.mark_dirty();
    EXPECT_TRUE(writer.get_is_dirty());
    EXPECT_TRUE(file->dirty);
    EXPECT_TRUE(in_dirty_set(file->nodeid));
    EXPECT_FALSE(file->data_changed);
    EXPECT_EQ(file->attr_time, 12345);

    // A made-up address that the test only stores and compares; it has to be non-null for the
    // clearing of dirty_fh to show.
    auto* holder = reinterpret_cast<IFileHandleFuseLL*>(0x1000);
    file->dirty_fh = holder;
    for (int i = 0; i < 2; ++i) writer.mark_clean();
    EXPECT_FALSE(writer.get_is_dirty());
    EXPECT_FALSE(file->dirty);
    EXPECT_FALSE(in_dirty_set(file->nodeid));
    EXPECT_TRUE(file->data_changed);  // the next open drops the cached data
    EXPECT_EQ(file->attr_time, 0);    // and the attributes count as stale
    EXPECT_EQ(file->dirty_fh, nullptr);

    // The other file's writer is untouched.
    EXPECT_TRUE(other->dirty);
    EXPECT_TRUE(in_dirty_set(other->nodeid));

    const std::string dirty_line = "file: /f, nodeid: " + std::to_string(file->nodeid) + " is marked to dirty";
    const std::string clean_line =
        "file: /f, nodeid: " + std::to_string(file->nodeid) + ", size: 42 is marked to clean";
    // Matches are counted to the end of the log, so a line logged twice gives 2 and fails. The
    // path and node id keep out the lines about /g.
    int dirty_lines = 0, clean_lines = 0;
    for (const auto& line : capture.lines()) {
        if (line.text.find(dirty_line) != std::string::npos) {
            ++dirty_lines;
            EXPECT_EQ(line.level, ALOG_INFO);
        }
        if (line.text.find(clean_line) != std::string::npos) {
            ++clean_lines;
            EXPECT_EQ(line.level, ALOG_INFO);
        }
    }
    EXPECT_EQ(dirty_lines, 1);
    EXPECT_EQ(clean_lines, 1);
}

TEST_F(ZelWriterTest, CleanOnACleanWriterLeavesTheInodeAlone) {
    BareWriter writer(&fs, "/f", file, 0);
    auto* holder = reinterpret_cast<IFileHandleFuseLL*>(0x1000);
    file->dirty_fh = holder;
    file->attr_time = 7;
    // This writer was never dirty, so the holder, the attribute time and data_changed must all
    // stay as they are.
    writer.mark_clean();
    EXPECT_EQ(file->dirty_fh, holder);
    EXPECT_EQ(file->attr_time, 7);
    EXPECT_FALSE(file->data_changed);
}

TEST_F(ZelWriterTest, BaseAnswersOfTheOptionalOperations) {
    BareWriter writer(&fs, "/f", file, 0);
    char buf[4];
    // A writer class that overrides neither of these two gets a negative errno back, not a silent
    // success.
    EXPECT_EQ(writer.truncate(0), -EOPNOTSUPP);
    EXPECT_EQ(writer.pread_from_local(buf, sizeof buf, 0), -EOPNOTSUPP);
    EXPECT_EQ(writer.calc_remote_size(), 0u);
    EXPECT_FALSE(writer.get_is_immutable());
    EXPECT_FALSE(writer.get_is_dirty());
    EXPECT_EQ(writer.path(), "/f");
}

class ModeFs : public TreeFs {
public:
    void set_writer_mode(int mode) { writer_mode_ = WriterMode(mode); }
};

TEST(CreateZelWriterTest, AModeWithoutAWriterClassGivesNone) {
    ModeFs fs;
    auto* file = static_cast<FileInode*>(fs.add(fs.root(), "f", INODE_FILE));
    // Replaces the mode the constructor derived from the options. For a value it has no class for,
    // the factory returns null instead of falling back to another writer.
    fs.set_writer_mode(3);
    EXPECT_EQ(create_zel_writer(&fs, "/f", file, O_WRONLY, false), nullptr);
}

}  // namespace
}  // namespace ZelFileSystem
