// Creation of directories, links and nodes over the emulator: what reaches
// the store, which existence checks stop a creation, and what the new inode
// looks like.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "src/fs/negative_cache.h"
#include "src/fs/staged_inode_cache.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

constexpr uint64_t kRoot = kMountPointNodeId;

class CreateTest : public testing::ZelsimFsTest {
protected:
    // r is 0 or a negative errno, as the file system returns it; nodeid and attr count only when
    // it is 0.
    struct Made {
        int r;
        uint64_t nodeid = 0;
        struct stat attr {};
    };
    // Calls the file system directly, with no kernel in between, so no lookup comes before the
    // creation and its own existence checks are what is tested. Owner 1000 and umask 022 are
    // fixed.
    Made mkdir(ZelFs& fs, uint64_t parent, std::string_view name, mode_t mode = 0700) {
        Made m{};
        m.r = fs.mkdir(parent, name, mode, 1000, 1000, 022, &m.nodeid, &m.attr);
        return m;
    }
    Made symlink(ZelFs& fs, uint64_t parent, std::string_view name, std::string_view target) {
        Made m{};
        m.r = fs.symlink(parent, name, target, 1000, 1000, &m.nodeid, &m.attr);
        return m;
    }
    // The link's target as readlink gives it, or the error as text.
    std::string read_link(ZelFs& fs, uint64_t nodeid) {
        // A result of 0 or more is the number of bytes written, without a terminating zero.
        char buf[4096];
        const int r = fs.readlink(nodeid, buf, sizeof(buf));
        return r < 0 ? "error " + std::to_string(r) : std::string(buf, r);
    }
    // Nothing is mounted here: the path serves only as text against which absolute link targets
    // are compared.
    static ZelFsOptions with_symlinks(std::string mountpoint = "/mnt/m") {
        ZelFsOptions o;
        o.enable_symlink = true;
        o.mountpoint = std::move(mountpoint);
        return o;
    }
};

TEST_F(CreateTest, MkdirWritesOneEmptyDirectoryObjectAndEntersTheInode) {
    TreeFs& fs = make_fs();
    const size_t mark = request_mark();
    const Made d = mkdir(fs, kRoot, "d", 0700);
    ASSERT_EQ(d.r, 0);
    const auto puts = requests_after(mark, "PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].key, "d/");
    EXPECT_EQ(puts[0].body_length, 0);
    EXPECT_EQ(get("d/"), "");

    // The requested mode and the umask are not applied: directories show dir_mode.
    EXPECT_EQ(d.attr.st_mode, S_IFDIR | Attribute::DEFAULT_DIR_MODE);
    EXPECT_EQ(d.attr.st_ino, d.nodeid);
    ASSERT_TRUE(fs.has(d.nodeid));
    // The inode must be reachable both by its id and as a child of its parent. Its lookup count is
    // 1 because a successful reply hands the kernel one reference, as a lookup does.
    Inode* inode = fs.root()->find_child_node("d");
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(inode->nodeid, d.nodeid);
    EXPECT_EQ(inode->lookup_cnt, 1u);
    EXPECT_EQ(inode->parent, fs.root());
    EXPECT_GE(log.count(ALOG_INFO, "mkdir. parent: 1, name: d"), 1u);

    // Below the new directory, the path carries it.
    const size_t mark2 = request_mark();
    ASSERT_EQ(mkdir(fs, d.nodeid, "e").r, 0);
    const auto puts2 = requests_after(mark2, "PUT");
    ASSERT_EQ(puts2.size(), 1u);
    EXPECT_EQ(puts2[0].key, "d/e/");
    // Everything held was given back.
    EXPECT_EQ(fs.words(inode), (TreeFs::Words{0, 0}));
}

// The new file has an inode and an open handle, but no object yet. Existence checks may go out, a
// PUT may not.
TEST_F(CreateTest, CreatOpensAHandleAndLeavesTheWriteToIt) {
    put("taken", "data");
    TreeFs& fs = make_fs();
    uint64_t nodeid = 0, fh = 0;
    struct stat attr {};
    const size_t mark = request_mark();
    // O_APPEND is passed so that the log line can be checked for "append: 1".
    ASSERT_EQ(fs.creat(kRoot, "f", O_WRONLY | O_CREAT | O_APPEND, 0600, 1000, 1000, 022, &nodeid, &attr, &fh),
              0);
    // Only the existence check went out.
    for (const auto& r : requests_after(mark)) EXPECT_NE(r.method, "PUT") << r.key;
    EXPECT_FALSE(exists("f"));
    ASSERT_NE(fh, 0u);
    EXPECT_EQ(attr.st_mode, S_IFREG | Attribute::DEFAULT_FILE_MODE);
    EXPECT_EQ(attr.st_size, 0);
    EXPECT_EQ(attr.st_ino, nodeid);
    Inode* f = fs.root()->find_child_node("f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->open_ref_cnt, 1);
    EXPECT_EQ(f->lookup_cnt, 1u);
    EXPECT_GE(log.count(ALOG_INFO, "create. parent: 1, name: f, flags: " +
                                       std::to_string(O_WRONLY | O_CREAT | O_APPEND) + ", append: 1"),
              1u);
    // The release drops the handle's count only. The inode is read afterwards, so it has to
    // outlive its last handle; its lookup count has not been given back.
    EXPECT_EQ(fs.release(nodeid, fh), 0);
    EXPECT_EQ(f->open_ref_cnt, 0);

    // A name only the store knows: the kernel would have looked it up first.
    const size_t mark2 = request_mark();
    // O_EXCL is not among the flags, yet a name that exists only in the store is refused, and no
    // child is entered for it.
    EXPECT_EQ(fs.creat(kRoot, "taken", O_WRONLY | O_CREAT, 0644, 0, 0, 0, &nodeid, &attr, &fh), -EEXIST);
    EXPECT_TRUE(requests_after(mark2, "PUT").empty());
    EXPECT_EQ(get("taken"), "data");
    EXPECT_EQ(fs.root()->find_child_node("taken"), nullptr);
}

TEST_F(CreateTest, NamesUpTo255BytesAreAcceptedAndLongerOnesNeverReachTheStore) {
    // Links are switched on so that the long name is what stops symlink, not the missing option.
    TreeFs& fs = make_fs(with_symlinks());
    const std::string longest(255, 'n');
    const std::string too_long(256, 'n');
    ASSERT_EQ(mkdir(fs, kRoot, longest).r, 0);
    EXPECT_TRUE(exists(longest + "/"));
    const size_t mark = request_mark();
    EXPECT_EQ(mkdir(fs, kRoot, too_long).r, -ENAMETOOLONG);
    EXPECT_EQ(symlink(fs, kRoot, too_long, "t").r, -ENAMETOOLONG);
    EXPECT_TRUE(requests_after(mark).empty());
}

TEST_F(CreateTest, ANameTakenAnywhereGivesEexistAndWritesNothing) {
    put("f", "data");    // a file another client wrote
    put("d/", "");       // a directory object
    put("p/q", "x");     // a directory that is only a prefix
    put_link("l", "f");  // a link
    TreeFs& fs = make_fs(with_symlinks());
    ASSERT_EQ(mkdir(fs, kRoot, "live").r, 0);
    for (const char* name : {"f", "d", "p", "l", "live"}) {
        SCOPED_TRACE(name);
        const size_t mark = request_mark();
        EXPECT_EQ(mkdir(fs, kRoot, name).r, -EEXIST);
        EXPECT_EQ(symlink(fs, kRoot, name, "target").r, -EEXIST);
        // Only writes are ruled out here, since most of these names can be found only by asking
        // the store.
        EXPECT_TRUE(requests_after(mark, "PUT").empty());
    }
    EXPECT_EQ(get("f"), "data");
    // A live child is found in memory, without asking the store.
    const size_t mark = request_mark();
    EXPECT_EQ(mkdir(fs, kRoot, "live").r, -EEXIST);
    EXPECT_TRUE(requests_after(mark).empty());
    EXPECT_GE(log.count(ALOG_ERROR, ", live already exists"), 1u);
}

TEST_F(CreateTest, AStaleChildGivesWayToTheNewEntry) {
    TreeFs& fs = make_fs();
    // The child is added to the tree alone and has no object, so the store's check finds the name
    // free and only the stale inode is in the way.
    Inode* old = fs.add(fs.root(), "d", INODE_DIR);
    fs.mark_stale(old);
    const Made d = mkdir(fs, kRoot, "d");
    ASSERT_EQ(d.r, 0);
    EXPECT_NE(d.nodeid, old->nodeid);
    // One child means that the new inode took the old one's place and does not stand beside it.
    ASSERT_EQ(fs.root()->children.size(), 1u);
    EXPECT_EQ(fs.root()->find_child_node("d")->nodeid, d.nodeid);
    // The stale inode stays for whoever still holds it.
    EXPECT_TRUE(fs.has(old->nodeid));
}

TEST_F(CreateTest, StagedEntryStopsACreationWithoutAskingTheStore) {
    ZelFsOptions o;
    // Room for entries and a timeout of 60 s, together with an entry stamped with the current
    // time, make the staged entry count as fresh.
    o.max_inode_cache_count = 10;
    o.attr_timeout = 60;
    TreeFs& fs = make_fs(o);
    auto entry = std::make_unique<StagedInodeCache::CacheEntry>();
    entry->nodeid = 99;
    entry->type = INODE_DIR;
    entry->attr_time = time(nullptr);
    // The cache takes ownership of the entry. The store has no d, so the -EEXIST below can come
    // only from here.
    fs.staged_cache()->put(kRoot, "d", std::move(entry));
    const size_t mark = request_mark();
    EXPECT_EQ(mkdir(fs, kRoot, "d").r, -EEXIST);
    EXPECT_TRUE(requests_after(mark).empty());
    // Another name is checked in the store and created.
    ASSERT_EQ(mkdir(fs, kRoot, "e").r, 0);
    EXPECT_TRUE(exists("e/"));
}

TEST_F(CreateTest, NegativeCacheSkipsTheChecksAndForgetsTheCreatedPath) {
    ZelFsOptions o;
    o.zel_negative_cache_size = 100;
    o.zel_negative_cache_timeout = 60;
    TreeFs& fs = make_fs(o);
    // Believed absent although another client wrote it meanwhile: the
    // cache's word is taken and the directory object is written.
    put("d/", "");
    // Paths in this cache start with "/" at the mount root, whereas the object's key is "d/".
    fs.negative_cache()->put("/d");
    // The counter is static and keeps what earlier tests added, so only its growth by 1 is
    // compared.
    const uint64_t hits = NegativeCache::create_cache_hit_cnt_.load();
    const size_t mark = request_mark();
    ASSERT_EQ(mkdir(fs, kRoot, "d").r, 0);
    const auto sent = requests_after(mark);
    // A single request means that the existence check was skipped altogether.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(NegativeCache::create_cache_hit_cnt_.load(), hits + 1);
    // If the path stayed in the cache, the directory just made would still be taken for absent.
    EXPECT_FALSE(fs.negative_cache()->probe("/d"));
    EXPECT_EQ(log.count(ALOG_WARN, "negative cache miss"), 0u);

    // A path the cache does not hold is checked in the store, with a WARN.
    ASSERT_EQ(mkdir(fs, kRoot, "e").r, 0);
    EXPECT_GE(log.count(ALOG_WARN, "parent: 1, full_path /e, negative cache miss"), 1u);
}

TEST_F(CreateTest, StoreFailuresAreReturnedAndLeaveNothingBehind) {
    TreeFs& fs = make_fs(with_symlinks());
    // Each row fails one step of a creation with 403, which is returned as -EACCES and appears in
    // the log as -13. The HEAD row stops before anything is written, the PUT rows at the write
    // itself.
    struct Case {
        const char* name;
        const char* method;  // the request that fails
        bool link;
        const char* log_line;
    };
    const std::vector<Case> cases = {
        {"existence check", "HEAD", false, "fail to stat from cloud, path /x with error -13"},
        {"directory write", "PUT", false, "fail to mkdir from cloud. path /x with error -13"},
        {"link write", "PUT", true, "fail to create symlink from cloud. path /x link t with error -13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fail_next(c.method, "", 403, "AccessDenied");
        const Made m = c.link ? symlink(fs, kRoot, "x", "t") : mkdir(fs, kRoot, "x");
        // Faults are removed before the checks below ask the store, so one that was not used
        // cannot disturb them.
        zelsim->clear_faults();
        EXPECT_EQ(m.r, -EACCES);
        EXPECT_GE(log.count(ALOG_ERROR, c.log_line), 1u);
        EXPECT_EQ(fs.root()->find_child_node("x"), nullptr);
        // Only the root is left, so the failed creation kept no inode. Both keys are checked after
        // it because a directory would be "x/" and a link "x".
        EXPECT_EQ(fs.inode_count(), 1u);
        EXPECT_FALSE(exists("x/"));
        EXPECT_FALSE(exists("x"));
    }
}

// A parent that is in memory but stale and one that was never known give the same error, before
// any request.
TEST_F(CreateTest, StaleOrUnknownParentGivesEstale) {
    TreeFs& fs = make_fs(with_symlinks());
    Inode* d = fs.add(fs.root(), "d", INODE_DIR);
    fs.mark_stale(d);
    const size_t mark = request_mark();
    EXPECT_EQ(mkdir(fs, d->nodeid, "x").r, -ESTALE);
    EXPECT_EQ(mkdir(fs, 12345, "x").r, -ESTALE);
    // The absolute target lies below the mount point, so it gives no reason for -EINVAL and the
    // unknown parent decides.
    EXPECT_EQ(symlink(fs, 12345, "x", "/mnt/m/y").r, -ESTALE);
    EXPECT_TRUE(requests_after(mark).empty());
}

TEST_F(CreateTest, MknodIsNotOfferedOnTheObjectStore) {
    TreeFs& fs = make_fs();
    const size_t mark = request_mark();
    // A regular file, a FIFO and a mode without type bits, which mknod(2) treats as a regular
    // file.
    for (mode_t mode : {mode_t(S_IFREG | 0644), mode_t(S_IFIFO | 0644), mode_t(0644)}) {
        uint64_t nodeid = 0;
        struct stat attr {};
        EXPECT_EQ(fs.mknod(kRoot, "n", mode, 0, 0, &nodeid, &attr), -ENOSYS);
    }
    EXPECT_TRUE(requests_after(mark).empty());
    EXPECT_EQ(fs.inode_count(), 1u);
}

TEST_F(CreateTest, LinkTargetsAreStoredRelativeToTheLinksDirectory) {
    TreeFs& fs = make_fs(with_symlinks("/mnt/m"));
    const Made x = mkdir(fs, kRoot, "x");
    const Made z = mkdir(fs, kRoot, "z");
    ASSERT_EQ(x.r, 0);
    ASSERT_EQ(z.r, 0);
    // The store keeps targets from the mount root and shows them from the
    // link's directory: what readlink gives is the same path either way.
    struct Case {
        uint64_t dir;
        const char* target;
        const char* shown;  // null: refused with EINVAL
    };
    // An absolute target loses the mount point and is then shown from the link's directory:
    // "/mnt/m/x/y" is "y" in x, "../x/y" in z and "x/y" in the root. "/mnt/m/x/.." comes down to
    // the mount point and is refused like it, and "/mnt/m2/y" only shares its first characters.
    const std::vector<Case> cases = {
        {kRoot, "a/./b/../c", "a/c"},        {kRoot, "a//b", "a/b"},
        {x.nodeid, "../z", "../z"},          {kRoot, "/mnt/m/x/y", "x/y"},
        {x.nodeid, "/mnt/m/x/y", "y"},       {z.nodeid, "/mnt/m/x/y", "../x/y"},
        {z.nodeid, "/mnt/m/z/../x", "../x"}, {kRoot, "/mnt/m", nullptr},
        {kRoot, "/mnt/m/", nullptr},         {kRoot, "/mnt/m2/y", nullptr},
        {kRoot, "/etc/passwd", nullptr},     {x.nodeid, "/mnt/m/x/..", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A new name for each row, so no link fails because an earlier one exists; l0 is the one
        // looked for in the log at the end.
        const std::string name = "l" + std::to_string(n++);
        const size_t mark = request_mark();
        const Made l = symlink(fs, c.dir, name, c.target);
        if (!c.shown) {
            EXPECT_EQ(l.r, -EINVAL);
            EXPECT_GE(log.count(ALOG_WARN, "Absolute symlink target not under mountpoint: "), 1u);
            // The target is judged before the name is checked in the store, so a refused link
            // costs no request.
            EXPECT_TRUE(requests_after(mark).empty());
            continue;
        }
        ASSERT_EQ(l.r, 0);
        EXPECT_EQ(read_link(fs, l.nodeid), c.shown);
        EXPECT_EQ(l.attr.st_mode & S_IFMT, S_IFLNK);
        // The size may exceed the shown text but never fall short of it, as callers size their
        // readlink buffer by it. In z the shown "../x/y" has 6 bytes while the path from the root,
        // "x/y", has 3.
        EXPECT_GE(l.attr.st_size, off_t(std::string(c.shown).size()));
    }
    EXPECT_GE(log.count(ALOG_INFO, "symlink. parent: 1, name: l0, link: a/./b/../c"), 1u);
}

TEST_F(CreateTest, LinksNeedTheSwitchAndATarget) {
    put_link("l", "f");
    TreeFs& fs = make_fs();
    // The link is in the store and in the tree, so the switch alone explains why it cannot be
    // read.
    Inode* l = fs.add(fs.root(), "l", INODE_SYMLINK);
    const size_t mark = request_mark();
    EXPECT_EQ(symlink(fs, kRoot, "m", "f").r, -EOPNOTSUPP);
    char buf[16];
    EXPECT_EQ(fs.readlink(l->nodeid, buf, sizeof(buf)), -EOPNOTSUPP);
    EXPECT_TRUE(requests_after(mark).empty());

    TreeFs& on = make_fs(with_symlinks());
    EXPECT_EQ(symlink(on, kRoot, "m", "").r, -EINVAL);
}

// The target is not kept in memory: each call sends a GET, even one with a buffer of 0 bytes,
// which returns 0. That is why a link replaced by another client shows its new target at once.
TEST_F(CreateTest, ReadlinkAsksTheStoreEveryTimeAndCutsAtTheBuffer) {
    TreeFs& fs = make_fs(with_symlinks());
    const Made l = symlink(fs, kRoot, "l", "some/target");
    ASSERT_EQ(l.r, 0);
    char buf[8];
    memset(buf, '#', sizeof(buf));
    const size_t mark = request_mark();
    EXPECT_EQ(fs.readlink(l.nodeid, buf, 4), 4);
    // Four bytes are written and nothing after them, not even a terminating zero.
    EXPECT_EQ(std::string(buf, 8), "some####");
    EXPECT_EQ(fs.readlink(l.nodeid, buf, 0), 0);
    EXPECT_EQ(requests_after(mark, "GET").size(), 2u);

    // The store's own answer counts: another client replaced the link.
    put_link("l", "elsewhere");
    EXPECT_EQ(read_link(fs, l.nodeid), "elsewhere");

    Inode* stale = fs.add(fs.root(), "s", INODE_SYMLINK);
    fs.mark_stale(stale);
    // A stale or unknown inode gives -ESTALE, whereas a live inode whose object is missing from
    // the store gives -ENOENT.
    EXPECT_EQ(fs.readlink(stale->nodeid, buf, sizeof(buf)), -ESTALE);
    EXPECT_EQ(fs.readlink(12345, buf, sizeof(buf)), -ESTALE);
    // A link that vanished from the store.
    Inode* gone = fs.add(fs.root(), "gone", INODE_SYMLINK);
    EXPECT_EQ(fs.readlink(gone->nodeid, buf, sizeof(buf)), -ENOENT);
}

}  // namespace
}  // namespace ZelFileSystem
