// A writer's upload refused by the service at the release that sends it:
// the caller gets the error, the handle and its count go, the object keeps
// what it held, and the next open tells the kernel to drop what it cached
// of the file.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

class UploadFailureReleaseTest : public testing::ZelsimFsTest {
protected:
    static FileInode* inode(TreeFs& fs, uint64_t ino) { return static_cast<FileInode*>(fs.find(ino)); }
    // Opens and at once releases the file; the keep-cache answer, or a failure.
    static ::testing::AssertionResult keeps_cache(TreeFs& fs, uint64_t ino) {
        uint64_t fh = 0;
        bool keep = false;
        if (const int r = fs.open(ino, O_RDONLY, &fh, &keep); r != 0) {
            return ::testing::AssertionFailure() << "open gave " << r;
        }
        if (const int r = fs.release(ino, fh); r != 0)
            return ::testing::AssertionFailure() << "release gave " << r;
        return keep ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "keep-cache false";
    }
};

TEST_F(UploadFailureReleaseTest, ARefusedUploadAtReleaseFreesTheHandleAndReturnsTheError) {
    struct Case {
        const char* name;
        std::string data;  // what the handle wrote
    };
    const std::vector<Case> cases = {{"written", "abc"}, {"empty", ""}};
    TreeFs& fs = make_fs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        uint64_t ino = 0, fh = 0;
        struct stat attr {};
        ASSERT_EQ(fs.creat(1, name, O_WRONLY | O_CREAT, 0644, 0, 0, 022, &ino, &attr, &fh), 0);
        if (!c.data.empty()) {
            ASSERT_EQ(fs.write(ino, fh, c.data.data(), c.data.size(), 0), ssize_t(c.data.size()));
        }
        fail_next("PUT", name, 403, "AccessDenied");
        EXPECT_EQ(fs.release(ino, fh), -EACCES);
        FileInode* f = inode(fs, ino);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->open_ref_cnt, 0);
        EXPECT_FALSE(f->dirty);
        EXPECT_EQ(f->dirty_fh, nullptr);
        EXPECT_FALSE(exists(name));
        EXPECT_EQ(log.count(ALOG_ERROR, "fail to close file, nodeid: " + std::to_string(ino) +
                                            ", error: " + std::to_string(-EACCES)),
                  1u);
        // The kernel's pages of the file hold bytes the bucket never got.
        EXPECT_FALSE(keeps_cache(fs, ino));
        EXPECT_TRUE(keeps_cache(fs, ino));
    }
}

// Truncating at open sends nothing: the empty object goes up at release,
// and a refusal there keeps the object's old bytes.
TEST_F(UploadFailureReleaseTest, ATruncationRefusedAtReleaseKeepsTheObject) {
    TreeFs& fs = make_fs();
    put("g", "0123456789");
    Inode* g = fs.add(fs.root(), "g", INODE_FILE);
    g->size = 10;
    uint64_t fh = 0;
    bool keep = false;
    const size_t mark = request_mark();
    ASSERT_EQ(fs.open(g->nodeid, O_WRONLY | O_TRUNC, &fh, &keep), 0);
    EXPECT_TRUE(requests_after(mark).empty());
    fail_next("PUT", "g", 403, "AccessDenied");
    EXPECT_EQ(fs.release(g->nodeid, fh), -EACCES);
    FileInode* f = inode(fs, g->nodeid);
    EXPECT_EQ(f->open_ref_cnt, 0);
    EXPECT_FALSE(f->dirty);
    EXPECT_EQ(get("g"), "0123456789");
    EXPECT_FALSE(keeps_cache(fs, g->nodeid));

    // Truncated again, it takes new bytes.
    ASSERT_EQ(fs.open(g->nodeid, O_WRONLY | O_TRUNC, &fh, &keep), 0);
    ASSERT_EQ(fs.write(g->nodeid, fh, "new", 3, 0), 3);
    EXPECT_EQ(fs.release(g->nodeid, fh), 0);
    EXPECT_EQ(f->open_ref_cnt, 0);
    EXPECT_EQ(get("g"), "new");
}

}  // namespace
}  // namespace ZelFileSystem
