// File-system operations on files under random write, against zelsim: a
// rename or an unlink of a file with staged data, a size change through
// setattr, and an open file's view of an object replaced in the store.

#include <string>

#include "src/fs/write/random_write_context.h"
#include "tests/src/fs/random_write_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::RandomWriteFsTest;
using testing::TreeFs;

// A rename uploads a file's staged data to its old key first, so the moved
// object carries it; the handle then writes on under the new name.
TEST_F(RandomWriteFsTest, RenameFlushesStagedDataFirst) {
    put("r", "0123456789");
    TreeFs& fs = make();
    const uint64_t ino = nodeid(kRoot, "r");
    const uint64_t fh = open(fs, ino);
    ASSERT_EQ(write(fs, ino, fh, "ab", 2), 2);
    ASSERT_EQ(fs.rename(kRoot, "r", kRoot, "r2", 0), 0);
    EXPECT_FALSE(exists("r"));
    EXPECT_EQ(get("r2"), "01ab456789");
    EXPECT_FALSE(inode(fs, ino)->dirty);
    ASSERT_EQ(write(fs, ino, fh, "Z", 10), 1);
    EXPECT_EQ(inode(fs, ino)->rw_ctx->upload_path, "/r2");
    ASSERT_EQ(fs.release(ino, fh), 0);
    EXPECT_EQ(get("r2"), "01ab456789Z");
    EXPECT_FALSE(exists("r"));
}

TEST_F(RandomWriteFsTest, DirectoryRenameFlushesDirtyFilesBelowIt) {
    put("d/");
    put("d/a", "aaaa");
    put("d/sub/b", "bbbb");
    TreeFs& fs = make();
    const uint64_t d = nodeid(kRoot, "d");
    const uint64_t a = nodeid(d, "a");
    const uint64_t sub = nodeid(d, "sub");
    const uint64_t b = nodeid(sub, "b");
    const uint64_t fa = open(fs, a), fb = open(fs, b);
    ASSERT_EQ(write(fs, a, fa, "A", 0), 1);
    ASSERT_EQ(write(fs, b, fb, "BB", 3), 2);
    ASSERT_EQ(fs.rename(kRoot, "d", kRoot, "e", 0), 0);
    EXPECT_EQ(get("e/a"), "Aaaa");
    EXPECT_EQ(get("e/sub/b"), "bbbBB");
    EXPECT_FALSE(exists("d/a"));
    EXPECT_FALSE(exists("d/sub/b"));
    ASSERT_EQ(fs.release(a, fa), 0);
    ASSERT_EQ(fs.release(b, fb), 0);
    EXPECT_EQ(get("e/a"), "Aaaa");
}

// An open file under random write is moved to a hidden name instead of
// being deleted: its handle keeps writing, and the last release deletes it.
TEST_F(RandomWriteFsTest, UnlinkOfAnOpenFileHidesItUntilTheLastRelease) {
    put("u", "0123456789");
    TreeFs& fs = make();
    const uint64_t ino = nodeid(kRoot, "u");
    const uint64_t fh = open(fs, ino);
    ASSERT_EQ(write(fs, ino, fh, "xy", 0), 2);
    ASSERT_EQ(fs.unlink(kRoot, "u", 0, 0), 0);
    EXPECT_FALSE(exists("u"));
    const auto hidden = keys_with(fs, ".fuse_hidden");
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(get(hidden[0]), "xy23456789") << "staged data went with it";
    EXPECT_EQ(fs.root()->find_child_node("u"), nullptr);
    ASSERT_EQ(write(fs, ino, fh, "!", 10), 1);
    EXPECT_EQ(fs.fsync(ino, fh, true), 0);
    EXPECT_EQ(get(hidden[0]), "xy23456789!");
    ASSERT_EQ(fs.release(ino, fh), 0);
    EXPECT_FALSE(exists(hidden[0]));
    EXPECT_TRUE(keys_with(fs, ".fuse_hidden").empty());

    // Without an open handle the object is deleted at once.
    put("v", "1");
    nodeid(kRoot, "v");
    ASSERT_EQ(fs.unlink(kRoot, "v", 0, 0), 0);
    EXPECT_FALSE(exists("v"));
    EXPECT_TRUE(keys_with(fs, ".fuse_hidden").empty());
}

// A rename onto a file that is open under random write hides the old file
// first: the moved object takes the name, and the old file's handle writes
// on under its hidden name until its last release deletes it.
TEST_F(RandomWriteFsTest, RenameOntoAnOpenFileHidesTheOldOne) {
    put("src", "new");
    put("dst", "0123456789");
    TreeFs& fs = make();
    const uint64_t src = nodeid(kRoot, "src");
    const uint64_t dst = nodeid(kRoot, "dst");
    const uint64_t fh = open(fs, dst);
    ASSERT_EQ(write(fs, dst, fh, "ab", 0), 2);
    ASSERT_EQ(fs.rename(kRoot, "src", kRoot, "dst", 0), 0);
    EXPECT_EQ(get("dst"), "new");
    EXPECT_FALSE(exists("src"));
    EXPECT_EQ(fs.root()->find_child_node("dst")->nodeid, src);
    const auto hidden = keys_with(fs, ".fuse_hidden");
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(get(hidden[0]), "ab23456789") << "staged data went with the hidden file";
    ASSERT_EQ(write(fs, dst, fh, "!", 10), 1);
    ASSERT_EQ(fs.release(dst, fh), 0);
    EXPECT_FALSE(exists(hidden[0]));
    EXPECT_EQ(get("dst"), "new");
}

// Hidden names are tried a bounded number of times: when every one is
// taken in the store the unlink is refused and the file stays as it was.
TEST_F(RandomWriteFsTest, UnlinkRefusedWhenEveryHiddenNameIsTaken) {
    put("w", "0123");
    TreeFs& fs = make();
    const uint64_t ino = nodeid(kRoot, "w");
    for (uint32_t n = 0; n < 10; ++n) put(fs.hidden_name(ino, n), "someone else's");
    const uint64_t fh = open(fs, ino);
    ASSERT_EQ(write(fs, ino, fh, "ab", 0), 2);
    EXPECT_EQ(fs.unlink(kRoot, "w", 0, 0), -EBUSY);
    EXPECT_NE(fs.root()->find_child_node("w"), nullptr);
    EXPECT_EQ(keys_with(fs, ".fuse_hidden").size(), 10u);
    ASSERT_EQ(fs.release(ino, fh), 0);
    EXPECT_EQ(get("w"), "ab23");
}

TEST_F(RandomWriteFsTest, SetattrChangesTheSizeThroughTheStore) {
    put("s", "0123456789");
    TreeFs& fs = make();
    const uint64_t ino = nodeid(kRoot, "s");
    struct stat st {};
    st.st_size = 4;
    ASSERT_EQ(fs.setattr(ino, &st, FUSE_SET_ATTR_SIZE, nullptr, 0, 0), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(get("s"), "0123");
    st.st_size = 6;
    ASSERT_EQ(fs.setattr(ino, &st, FUSE_SET_ATTR_SIZE, nullptr, 0, 0), 0);
    EXPECT_EQ(get("s"), std::string("0123\0\0", 6));
    EXPECT_EQ(inode(fs, ino)->rw_ctx, nullptr);
    EXPECT_FALSE(inode(fs, ino)->dirty);
}

// An object replaced behind the mount's back: once the file's attributes
// are refreshed from the store, an open clean writer fetches from the new
// version at its new size.
TEST_F(RandomWriteFsTest, RefreshedAttributesResyncTheRemoteSize) {
    put("g", "0123456789");
    TreeFs& fs = make(0);
    const uint64_t ino = nodeid(kRoot, "g");
    const uint64_t fh = open(fs, ino);
    ASSERT_EQ(inode(fs, ino)->rw_ctx->remote_size, 10u);
    put("g", "abcdefghijklmnopqrst");
    struct stat st {};
    ASSERT_EQ(fs.getattr(ino, &st), 0);
    EXPECT_EQ(st.st_size, 20);
    EXPECT_EQ(inode(fs, ino)->rw_ctx->remote_size, 20u);
    EXPECT_GE(log.count(ALOG_INFO, "resync remote_size 10 -> 20, nodeid " + std::to_string(ino) + ", path /g"), 1u);
    ASSERT_EQ(write(fs, ino, fh, "Z", 15), 1);
    ASSERT_EQ(fs.release(ino, fh), 0);
    EXPECT_EQ(get("g"), "abcdefghijklmnoZqrst");
}

// A writer whose staging file cannot be made fails the open: the handle is
// given back, nothing counts the file as open or dirty, and a read-only open
// of the same file still works.
TEST_F(RandomWriteFsTest, AWriterThatCannotOpenFailsTheOpenAndLeavesTheFileAlone) {
    put("w", "0123");
    ::rmdir(staging.path().c_str());
    TreeFs& fs = make();
    const uint64_t ino = nodeid(kRoot, "w");
    const size_t mark = request_mark();
    uint64_t fh = 0;
    bool keep = false;
    EXPECT_EQ(fs.open(ino, O_WRONLY, &fh, &keep), -ENOENT);
    EXPECT_EQ(inode(fs, ino)->open_ref_cnt, 0);
    EXPECT_FALSE(inode(fs, ino)->dirty);
    EXPECT_EQ(inode(fs, ino)->rw_ctx, nullptr);
    EXPECT_TRUE(requests_after(mark).empty());

    ASSERT_EQ(fs.open(ino, O_RDONLY, &fh, &keep), 0);
    EXPECT_EQ(inode(fs, ino)->open_ref_cnt, 1);
    EXPECT_EQ(fs.release(ino, fh), 0);
    EXPECT_EQ(get("w"), "0123");
}

}  // namespace
}  // namespace ZelFileSystem
