// rename over the emulator: the store renames first, then the inode moves;
// refused renames leave store and tree as they were.

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "src/common/fuse_api.h"
#include "src/common/fault_injector.h"
#include "tests/src/fs/finish_or_exit.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::FaultRule;
using testing::finish_or_exit;
using testing::TreeFs;

constexpr uint64_t kRoot = kMountPointNodeId;

class RenameTest : public testing::ZelsimFsTest {};

// Readdirplus of a directory holds its lock while it makes its children's
// inodes, which takes their locks; a rename within that directory into a
// subdirectory made before it must take the ancestor first all the same.
TEST_F(RenameTest, ParentsAreLockedAncestorFirstWhateverTheirNodeids) {
    put("b/");
    put("a/x", "moving");
    TreeFs& fs = make_fs();
    const uint64_t b = nodeid(kRoot, "b");
    const uint64_t a = nodeid(kRoot, "a");
    ASSERT_LT(b, a);
    ASSERT_EQ(fs.rename(kRoot, "b", a, "b", 0), 0);
    ASSERT_EQ(nodeid(a, "b"), b);
    const uint64_t x = nodeid(a, "x");

    fuse_file_info fi{};
    ASSERT_EQ(fs.opendir(a, &fi), 0);
    arm(FI_Readdir_Delay_Before_Construct);
    std::vector<std::string> listed;
    auto fill = [](void* ctx, uint64_t, const char* name, const struct stat*, off_t) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(name);
        return 0;
    };
    auto listing = std::async(std::launch::async,
                              [&] { return fs.readdir(a, 0, fi.fh, fill, &listed, nullptr, true, nullptr); });
    // The point fires with a's lock held and then sleeps for seconds.
    for (int i = 0; i < 6000 && g_fault_injector->entry(FI_Readdir_Delay_Before_Construct); ++i) {
        ::usleep(10'000);
    }
    ASSERT_FALSE(g_fault_injector->entry(FI_Readdir_Delay_Before_Construct)) << "the listing never got there";
    auto moving = std::async(std::launch::async, [&] { return fs.rename(a, "x", b, "y", 0); });
    finish_or_exit(listing, "readdirplus of a", 0);
    finish_or_exit(moving, "rename of a/x to a/b/y", 0);
    EXPECT_EQ(fs.releasedir(a, fi.fh), 0);
    EXPECT_EQ(get("a/b/y"), "moving");
    EXPECT_FALSE(exists("a/x"));
    EXPECT_EQ(nodeid(b, "y"), x);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "b"), listed.end());
}

TEST_F(RenameTest, FileOverFileMovesTheInodeAndRetiresTheOldDestination) {
    put("a", "new data");
    put("b", "old");
    TreeFs& fs = make_fs();
    const uint64_t a = nodeid(kRoot, "a");
    const uint64_t b = nodeid(kRoot, "b");
    Inode* old_dst = fs.find(b);
    ASSERT_EQ(fs.rename(kRoot, "a", kRoot, "b", 0), 0);
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(get("b"), "new data");
    EXPECT_TRUE(old_dst->stale);
    EXPECT_EQ(fs.root()->find_child_node("b"), fs.find(a));
    EXPECT_EQ(fs.root()->find_child_node("a"), nullptr);
    EXPECT_EQ(nodeid(kRoot, "b"), a);
    EXPECT_EQ(lookup(kRoot, "a"), -ENOENT);
    EXPECT_GE(log.count(ALOG_INFO, "rename. from 1, a to 1, b flags 0"), 1u);
}

TEST_F(RenameTest, FileMovesBetweenDirectories) {
    put("d1/f", "payload");
    put("d2/");
    TreeFs& fs = make_fs();
    const uint64_t d1 = nodeid(kRoot, "d1");
    const uint64_t d2 = nodeid(kRoot, "d2");
    const uint64_t f = nodeid(d1, "f");
    ASSERT_EQ(fs.rename(d1, "f", d2, "g", RENAME_NOREPLACE), 0);
    EXPECT_FALSE(exists("d1/f"));
    EXPECT_EQ(get("d2/g"), "payload");
    Inode* moved = fs.find(f);
    EXPECT_EQ(moved->name, "g");
    EXPECT_EQ(moved->parent_nodeid, d2);
    EXPECT_EQ(moved->parent, fs.find(d2));
    EXPECT_EQ(nodeid(d2, "g"), f);
}

TEST_F(RenameTest, RefusedRenamesLeaveStoreAndTreeAlone) {
    put("f", "data");
    put("taken", "theirs");
    put("d/x");
    put("full/y");
    put("e/");
    TreeFs& fs = make_fs();
    const uint64_t f = nodeid(kRoot, "f");
    const uint64_t d = nodeid(kRoot, "d");
    nodeid(kRoot, "full");
    nodeid(nodeid(kRoot, "full"), "y");
    nodeid(kRoot, "e");
    struct Case {
        const char* what;
        const char* src;
        std::string dst;
        unsigned flags;
        int want;
    };
    const std::vector<Case> cases = {
        {"exchange", "f", "g", RENAME_EXCHANGE, -EOPNOTSUPP},
        {"name too long", "f", std::string(256, 'n'), 0, -ENAMETOOLONG},
        {"no source", "nothing", "g", 0, -ESTALE},
        {"noreplace onto a store-only name", "f", "taken", RENAME_NOREPLACE, -EEXIST},
        {"noreplace onto a live inode", "f", "e", RENAME_NOREPLACE, -EEXIST},
        {"dir over a dir with a visible child", "d", "full", 0, -ENOTEMPTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = request_mark();
        EXPECT_EQ(fs.rename(kRoot, c.src, kRoot, c.dst, c.flags), c.want);
        EXPECT_TRUE(requests_after(mark, "PUT").empty());
        EXPECT_TRUE(requests_after(mark, "DELETE").empty());
    }
    EXPECT_EQ(get("f"), "data");
    EXPECT_EQ(get("taken"), "theirs");
    EXPECT_EQ(fs.find(f)->name, "f");
    EXPECT_EQ(fs.find(d)->name, "d");
    EXPECT_GE(log.count(ALOG_ERROR, "dst 1, e already exists, rename is not supported"), 1u);
    EXPECT_GE(log.count(ALOG_ERROR, "dst 1, full not empty, rename is not supported"), 1u);
}

TEST_F(RenameTest, NamesUpToTheLimitAndTheSameInodeAreAccepted) {
    put("f", "data");
    TreeFs& fs = make_fs();
    const uint64_t f = nodeid(kRoot, "f");
    const std::string longest(255, 'l');
    ASSERT_EQ(fs.rename(kRoot, "f", kRoot, longest, 0), 0);
    EXPECT_EQ(get(longest), "data");
    // Both names are one inode: nothing happens, and nothing hangs.
    const size_t mark = request_mark();
    EXPECT_EQ(fs.rename(kRoot, longest, kRoot, longest, 0), 0);
    EXPECT_TRUE(requests_after(mark).empty());
    EXPECT_EQ(fs.find(f)->name, longest);
}

TEST_F(RenameTest, DirectoryOntoANameWithObjectsButNoInodeIsRefused) {
    put("d/x", "1");
    put("busy/y", "2");
    TreeFs& fs = make_fs();
    const uint64_t d = nodeid(kRoot, "d");
    EXPECT_EQ(fs.rename(kRoot, "d", kRoot, "busy", 0), -ENOTEMPTY);
    EXPECT_GE(log.count(ALOG_ERROR, "dir /busy is not empty in cloud, cannot rename"), 1u);
    EXPECT_EQ(get("d/x"), "1");
    EXPECT_EQ(fs.find(d)->name, "d");
}

// A stale destination inode says nothing about the store: another client may
// have made the name again, and RENAME_NOREPLACE must not overwrite it.
TEST_F(RenameTest, NoReplaceOntoAStaleInodeChecksTheStore) {
    put("src", "mine");
    put("dst", "first");
    TreeFs& fs = make_fs();
    nodeid(kRoot, "src");
    Inode* dst = fs.find(nodeid(kRoot, "dst"));
    fs.mark_stale(dst);
    put("dst", "made again elsewhere");
    EXPECT_EQ(fs.rename(kRoot, "src", kRoot, "dst", RENAME_NOREPLACE), -EEXIST);
    EXPECT_EQ(get("dst"), "made again elsewhere");
    EXPECT_EQ(get("src"), "mine");
    // Once the name is really gone, the stale inode does not stand in the way.
    ASSERT_TRUE(remove("dst"));
    ASSERT_EQ(fs.rename(kRoot, "src", kRoot, "dst", RENAME_NOREPLACE), 0);
    EXPECT_EQ(get("dst"), "mine");
    EXPECT_EQ(fs.root()->find_child_node("dst")->name, "dst");
    EXPECT_NE(fs.root()->find_child_node("dst"), dst);
}

TEST_F(RenameTest, DirectoryIsCopiedThenDeletedWithItsMarker) {
    put("d/");
    put("d/a", "A");
    put("d/sub/");
    put("d/sub/b", "B");
    TreeFs& fs = make_fs();
    const uint64_t d = nodeid(kRoot, "d");
    const uint64_t sub = nodeid(d, "sub");
    ASSERT_EQ(fs.rename(kRoot, "d", kRoot, "e", 0), 0);
    for (const char* key : {"d/", "d/a", "d/sub/", "d/sub/b"}) EXPECT_FALSE(exists(key)) << key;
    EXPECT_TRUE(exists("e/"));
    EXPECT_TRUE(exists("e/sub/"));
    EXPECT_EQ(get("e/a"), "A");
    EXPECT_EQ(get("e/sub/b"), "B");
    EXPECT_EQ(fs.find(d)->name, "e");
    // Descendants keep their nodeids and find their objects by the new path.
    EXPECT_EQ(nodeid(d, "sub"), sub);
    EXPECT_EQ(nodeid(sub, "b") != 0, true);
}

TEST_F(RenameTest, DirectoryJobsStopAtTheLimitAndOnAFailedCopy) {
    for (const char* key : {"d/1", "d/2", "d/3"}) put(key, key);
    ZelFsOptions options;
    options.rename_dir_limit = 2;
    TreeFs& limited = make_fs(options);
    nodeid(kRoot, "d");
    size_t mark = request_mark();
    EXPECT_EQ(limited.rename(kRoot, "d", kRoot, "e", 0), -E2BIG);
    EXPECT_TRUE(requests_after(mark, "PUT").empty());
    EXPECT_TRUE(requests_after(mark, "DELETE").empty());
    EXPECT_GE(log.count(ALOG_ERROR, "trying to rename 3 files one time, stop."), 1u);

    TreeFs& fs = make_fs();
    const uint64_t d = nodeid(kRoot, "d");
    ASSERT_EQ(zelsim->add_fault(
                  FaultRule("error").method("PUT").key_prefix("e/2").number("status", 403).text("code",
                                                                                       "AccessDenied")),
              200);
    mark = request_mark();
    EXPECT_LT(fs.rename(kRoot, "d", kRoot, "e", 0), 0);
    // The source is complete, and the copies made before the failure are
    // gone again.
    for (const char* key : {"d/1", "d/2", "d/3"}) EXPECT_EQ(get(key), key);
    for (const char* key : {"e/1", "e/2", "e/3"}) EXPECT_FALSE(exists(key)) << key;
    EXPECT_TRUE(requests_after(mark, "DELETE").empty());
    EXPECT_EQ(fs.find(d)->name, "d");
    EXPECT_GE(log.count(ALOG_ERROR, "fail to rename from /d to /e on the cloud"), 1u);
}

// The service copies the object only after the client gave up waiting; the
// copy sent again finds the object in place and is refused. The object holds
// the source's bytes, so the job goes on.
TEST_F(RenameTest, ACopyThatLandedBeforeItsRetryIsNotAFailure) {
    for (const char* key : {"d/1", "d/2", "d/3"}) put(key, key);
    ObjStoreOptions impatient = options("", true);
    impatient.timeout = 1'000'000;
    impatient.retry_interval = 3'000'000;
    impatient.retry_times = 5;  // a loaded machine may need more than one retry of other requests
    TreeFs fs(ZelFsOptions{}, make_store_env(impatient));
    uint64_t d = 0;
    struct stat st {};
    ASSERT_EQ(fs.lookup(kRoot, "d", &d, &st), 0);
    // The first copy of e/2 waits past the client's time-out; the second comes later still.
    ASSERT_EQ(
        zelsim->add_fault(FaultRule("latency").method("PUT").key_prefix("e/2").count(1).number("ms", 2000)),
        200);
    const size_t mark = request_mark();
    ASSERT_EQ(fs.rename(kRoot, "d", kRoot, "e", 0), 0);
    const auto puts = keys_after(mark, "PUT");
    EXPECT_GE(std::count(puts.begin(), puts.end(), "e/2"), 2);
    for (const char* name : {"1", "2", "3"}) {
        EXPECT_EQ(get(std::string("e/") + name), std::string("d/") + name);
        EXPECT_FALSE(exists(std::string("d/") + name));
    }
    EXPECT_EQ(fs.find(d)->name, "e");

    // A refusal with no copy of the source in place still fails the job.
    ASSERT_EQ(zelsim->add_fault(FaultRule("error")
                                    .method("PUT")
                                    .key_prefix("f/2")
                                    .count(1)
                                    .number("status", 409)
                                    .text("code", "FileAlreadyExists")),
              200);
    EXPECT_EQ(fs.rename(kRoot, "e", kRoot, "f", 0), -EOPNOTSUPP);
    for (const char* name : {"1", "2", "3"}) EXPECT_EQ(get(std::string("e/") + name), std::string("d/") + name);
    EXPECT_EQ(fs.find(d)->name, "e");
}

TEST_F(RenameTest, DirectoryDeletesGoInBatchesOfAThousand) {
    std::vector<std::string> keys;
    for (int i = 0; i < 1001; ++i) keys.push_back("d/" + std::to_string(i));
    for (const auto& k : keys) put(k, "");
    TreeFs& fs = make_fs();
    nodeid(kRoot, "d");
    const size_t mark = request_mark();
    ASSERT_EQ(fs.rename(kRoot, "d", kRoot, "e", 0), 0);
    EXPECT_EQ(requests_after(mark, "PUT").size(), 1001u);
    EXPECT_EQ(requests_after(mark, "POST").size(), 2u);
    EXPECT_FALSE(exists("d/0"));
    EXPECT_FALSE(exists("d/1000"));
    EXPECT_TRUE(exists("e/0"));
    EXPECT_TRUE(exists("e/1000"));
}

}  // namespace
}  // namespace ZelFileSystem
