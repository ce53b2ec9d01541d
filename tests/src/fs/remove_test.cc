// unlink and rmdir over the emulator: the object goes, the inode turns
// stale, and a failed delete leaves both as they were.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

// Drives unlink and rmdir directly on a file system object and checks each outcome from several
// sides: the return code, the object in the store, the requests sent, the log, and the inode tree.
// Tests seed objects with put and inodes with fs.add independently, so the store and the tree can
// be made to disagree. A request mark taken just before a call limits the later request checks to
// what that call sent. Failures come back as negative errno values.
constexpr uint64_t kRoot = kMountPointNodeId;

using RemoveTest = testing::ZelsimFsTest;

TEST_F(RemoveTest, UnlinkDeletesTheObjectAndLeavesAStaleInode) {
    put("d/f", "data");
    put("l", "");
    TreeFs& fs = make_fs();
    Inode* d = fs.add(fs.root(), "d", INODE_DIR);
    Inode* f = fs.add(d, "f", INODE_FILE);
    Inode* l = fs.add(fs.root(), "l", INODE_SYMLINK);
    struct Case {
        Inode* dir;
        const char* name;
        Inode* inode;
        std::string key;
    };
    // One case sits in a subdirectory and one in the root, so the expected key is the path below
    // the root: "d/f" for f in d, plain "l" for l.
    for (const auto& [dir, name, inode, key] : {Case{d, "f", f, "d/f"}, Case{fs.root(), "l", l, "l"}}) {
        SCOPED_TRACE(key);
        const size_t mark = request_mark();
        ASSERT_EQ(fs.unlink(dir->nodeid, name, 0, 0), 0);
        EXPECT_EQ(keys_after(mark, "DELETE"), std::vector<std::string>{key});
        EXPECT_FALSE(exists(key));
        EXPECT_TRUE(inode->stale);
        // It stays until the kernel forgets it, still under its name.
        EXPECT_TRUE(fs.has(inode->nodeid));
        EXPECT_EQ(static_cast<DirInode*>(dir)->find_child_node(name), inode);
        // Unlink does not give back the kernel's lookup reference; the count is still 1, which is
        // why the inode remains findable by nodeid.
        EXPECT_EQ(inode->lookup_cnt, 1u);
        EXPECT_EQ(fs.words(inode), (TreeFs::Words{0, 0}));
    }
    EXPECT_GE(log.count(ALOG_INFO, "unlink. parent: 1, name l"), 1u);
    // A second unlink of the name finds the stale child.
    EXPECT_EQ(fs.unlink(kRoot, "l", 0, 0), -ESTALE);
    EXPECT_GE(log.count(ALOG_ERROR, "unlink: stale child l of 1"), 1u);
}

// A 404 on the delete still ends in success and a stale inode, since the name is gone either way.
// A 403 becomes -EACCES and must leave the inode live.
TEST_F(RemoveTest, UnlinkAnswersFromTheDeleteResult) {
    struct Case {
        const char* name;
        int status;  // of the failed delete; 0: none
        const char* code;
        int want;
        bool stale;
    };
    const std::vector<Case> cases = {
        {"already gone counts as removed", 404, "NoSuchKey", 0, true},
        {"refused", 403, "AccessDenied", -EACCES, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("f", "data");
        TreeFs& fs = make_fs();
        Inode* f = fs.add(fs.root(), "f", INODE_FILE);
        fail_next("DELETE", "f", c.status, c.code);
        EXPECT_EQ(fs.unlink(kRoot, "f", 0, 0), c.want);
        EXPECT_EQ(f->stale.load(), c.stale);
        // Only a refused delete promises that the object survives, so its bytes and the error line
        // are checked for that case alone.
        if (!c.stale) {
            EXPECT_GE(log.count(ALOG_ERROR, "fail to delete /f on the cloud"), 1u);
            EXPECT_EQ(get("f"), "data");
        }
        zelsim->clear_faults();
    }
}

// An unknown child of a live parent gives -ENOENT, while an unknown or stale parent gives -ESTALE.
// All three are settled from the inode tree, without a request.
TEST_F(RemoveTest, UnlinkOfUnknownNamesAndParents) {
    TreeFs& fs = make_fs();
    Inode* d = fs.add(fs.root(), "d", INODE_DIR);
    const size_t mark = request_mark();
    EXPECT_EQ(fs.unlink(kRoot, "nothing", 0, 0), -ENOENT);
    EXPECT_GE(log.count(ALOG_ERROR, "no child named nothing for dir 1"), 1u);
    EXPECT_EQ(fs.unlink(12345, "f", 0, 0), -ESTALE);
    // d holds no child f, so getting -ESTALE instead of -ENOENT shows that the parent's own state
    // is judged before the name is looked up.
    fs.mark_stale(d);
    EXPECT_EQ(fs.unlink(d->nodeid, "f", 0, 0), -ESTALE);
    EXPECT_TRUE(requests_after(mark).empty());
}

TEST_F(RemoveTest, RmdirDeletesTheDirectoryObject) {
    TreeFs& fs = make_fs();
    uint64_t nodeid = 0;
    struct stat attr {};
    // Made through mkdir rather than fs.add, so that the marker object "d/" exists in the store
    // for rmdir to delete.
    ASSERT_EQ(fs.mkdir(kRoot, "d", 0755, 0, 0, 0, &nodeid, &attr), 0);
    ASSERT_TRUE(exists("d/"));
    // Children that are already stale do not keep it.
    Inode* gone = fs.add(fs.root()->find_child_node("d"), "gone", INODE_FILE);
    fs.mark_stale(gone);
    const size_t mark = request_mark();
    ASSERT_EQ(fs.rmdir(kRoot, "d"), 0);
    EXPECT_EQ(keys_after(mark, "DELETE"), std::vector<std::string>{"d/"});
    EXPECT_FALSE(exists("d/"));
    // The stale directory is still found under its name in the root, and it keeps its own stale
    // child as well.
    Inode* d = fs.root()->find_child_node("d");
    EXPECT_TRUE(d->stale);
    EXPECT_TRUE(fs.has(nodeid));
    EXPECT_EQ(static_cast<DirInode*>(d)->find_child_node("gone"), gone);
    EXPECT_GE(log.count(ALOG_INFO, "rmdir. parent: 1, name d"), 1u);

    // A directory that exists only as a prefix has no object to delete:
    // the service answers the delete all the same.
    Inode* p = fs.add(fs.root(), "p", INODE_DIR);
    ASSERT_EQ(fs.rmdir(kRoot, "p"), 0);
    EXPECT_TRUE(p->stale);
}

TEST_F(RemoveTest, RmdirRefusesADirectoryThatStillHoldsSomething) {
    put("d/", "");
    // This object has no inode, so the tree alone would show d as empty; it lies two levels down,
    // and must still count as content.
    put("d/deep/file", "x");
    put("e/", "");
    TreeFs& fs = make_fs();
    Inode* d = fs.add(fs.root(), "d", INODE_DIR);
    Inode* e = fs.add(fs.root(), "e", INODE_DIR);
    // No object is put for this child, so only the tree can make the rmdir of e fail.
    fs.add(e, "child", INODE_FILE);
    // Objects never looked up: the store is asked.
    size_t mark = request_mark();
    EXPECT_EQ(fs.rmdir(kRoot, "d"), -ENOTEMPTY);
    // Only deletes are ruled out here, because finding d/deep/file takes a request to the store;
    // the case of e below allows no request at all.
    EXPECT_TRUE(keys_after(mark, "DELETE").empty());
    EXPECT_TRUE(exists("d/"));
    EXPECT_TRUE(exists("d/deep/file"));
    EXPECT_FALSE(d->stale);
    EXPECT_GE(
        log.count(
            ALOG_ERROR,
            "fail to remove nonempty dir named d of parent 1, whose children includes: objects in the store"),
        1u);
    // A live child in memory: the store is not even asked.
    mark = request_mark();
    EXPECT_EQ(fs.rmdir(kRoot, "e"), -ENOTEMPTY);
    EXPECT_TRUE(requests_after(mark).empty());
    EXPECT_GE(log.count(ALOG_ERROR,
                        "fail to remove nonempty dir named e of parent 1, whose children includes: child"),
              1u);
    EXPECT_FALSE(e->stale);
}

TEST_F(RemoveTest, RmdirFailuresLeaveTheDirectory) {
    struct Case {
        const char* name;
        const char* method;
        int status;
        const char* code;
        int want;
        const char* log_line;
    };
    // Unlike unlink, rmdir reports a 404 from its delete as -ENOENT and keeps the inode live. The
    // GET case fails earlier, in the listing that looks for remaining objects, so its log line
    // speaks of listing and not of deleting.
    const std::vector<Case> cases = {
        {"delete refused", "DELETE", 403, "AccessDenied", -EACCES,
         "fail to delete dir /d on the cloud with error code -13"},
        {"delete finds nothing", "DELETE", 404, "NoSuchKey", -ENOENT,
         "fail to delete dir /d on the cloud with error code -2"},
        {"listing refused", "GET", 403, "AccessDenied", -EACCES, "fail to list dir /d on the cloud"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("d/", "");
        TreeFs& fs = make_fs();
        Inode* d = fs.add(fs.root(), "d", INODE_DIR);
        fail_next(c.method, "", c.status, c.code);
        EXPECT_EQ(fs.rmdir(kRoot, "d"), c.want);
        // Cleared before the remaining checks, so that a fault left unused cannot hit a later
        // request or the next case.
        zelsim->clear_faults();
        EXPECT_FALSE(d->stale);
        EXPECT_GE(log.count(ALOG_ERROR, c.log_line), 1u);
        EXPECT_TRUE(exists("d/"));
        EXPECT_EQ(fs.words(d), (TreeFs::Words{0, 0}));
    }
}

// Each refusal has its own code: a live file gives -ENOTDIR, a stale directory or unknown parent
// -ESTALE, and a missing name -ENOENT. None of them may reach the store.
TEST_F(RemoveTest, RmdirOfWhatIsNotALiveDirectory) {
    TreeFs& fs = make_fs();
    fs.add(fs.root(), "f", INODE_FILE);
    Inode* s = fs.add(fs.root(), "s", INODE_DIR);
    fs.mark_stale(s);
    const size_t mark = request_mark();
    EXPECT_EQ(fs.rmdir(kRoot, "f"), -ENOTDIR);
    EXPECT_GE(log.count(ALOG_ERROR, "parent: 1, name: f, is not a dir"), 1u);
    EXPECT_EQ(fs.rmdir(kRoot, "s"), -ESTALE);
    EXPECT_EQ(fs.rmdir(kRoot, "none"), -ENOENT);
    EXPECT_EQ(fs.rmdir(12345, "d"), -ESTALE);
    EXPECT_TRUE(requests_after(mark).empty());
}

}  // namespace
}  // namespace ZelFileSystem
