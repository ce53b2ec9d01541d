// Attribute changes on the object store over the emulator: what a size change
// does to the object and the inode, which requests are refused without a
// store request, and which attributes are accepted without effect.

#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <string>
#include <vector>

#include "src/common/fuse_api.h"
#include "tests/src/fs/store_env_fixture.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::FaultRule;
using testing::TreeFs;

// Calls setattr directly on a file system object, without a mount, so that a test can set inode
// fields by hand and read them back afterwards. A test puts an object in the store, adds a
// matching inode, marks the request log and makes the call. It then compares the returned stat,
// the inode, the object and the requests sent since the mark. The last test needs no emulator: it
// runs an HDFS configuration over a stub store.
constexpr uint64_t kRoot = kMountPointNodeId;
// Lies before the time of any upload made by a test, so a time taken from a new object compares as
// later.
constexpr timespec kOldMtime{1'600'000'000, 0};
constexpr timespec kNewMtime{1'700'000'000, 123'456'789};

class SetattrTest : public testing::ZelsimFsTest {
protected:
    // A file of the root with `data` in the store and the inode as a lookup
    // would leave it.
    FileInode* file(TreeFs& fs, const std::string& name, const std::string& data) {
        // The object and the inode are set up separately, so they agree only as far as the lines
        // below make them. The etag is made up, which lets a test see whether it was kept or
        // cleared.
        put(name, data);
        auto* f = static_cast<FileInode*>(fs.add(fs.root(), name, INODE_FILE));
        f->size = static_cast<int64_t>(data.size());
        f->mtime = kOldMtime;
        f->etag = "old-etag";
        return f;
    }
    // setattr with a stat holding the new size and mtime.
    static int setattr(ZelFs& fs, uint64_t nodeid, int to_set, off_t size, struct stat* out) {
        *out = {};
        // The stat works both ways: it carries the requested values in and the resulting
        // attributes out. All of its fields are filled whatever to_set says, so a value taken
        // without its flag shows up in the checks.
        out->st_size = size;
        out->st_mtim = kNewMtime;
        out->st_mode = S_IFREG | 04777;
        out->st_uid = 4242;
        out->st_gid = 4343;
        out->st_atim = kNewMtime;
        return fs.setattr(nodeid, out, to_set, nullptr, 1000, 1000);
    }
    // Gives "METHOD key" in the order sent, with the query as part of the key, so comparing the
    // list also checks the order and that nothing else was sent.
    std::vector<std::string> methods_after(size_t mark) {
        std::vector<std::string> out;
        for (const auto& r : requests_after(mark)) out.push_back(r.method + " " + r.key);
        return out;
    }
};

// The kernel sends ftruncate as size with mtime and truncate(1) of a path as
// size alone: both must empty the object, not only the first.
TEST_F(SetattrTest, TruncateToZeroReplacesTheObjectByAnEmptyOne) {
    struct Case {
        const char* what;
        bool appendable;
        int to_set;
        std::vector<std::string> requests;
    };
    // A plain object is replaced by one PUT. In appendable mode the 5-byte object is deleted
    // first, because an append at position 0 has to start a new one. In both modes a HEAD follows
    // the upload.
    const std::vector<Case> cases{
        {"size", false, FUSE_SET_ATTR_SIZE, {"PUT f", "HEAD f?objectMeta"}},
        {"size with mtime", false, FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME, {"PUT f", "HEAD f?objectMeta"}},
        {"appendable", true, FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME, {"DELETE f", "POST f?append&position=0", "HEAD f?objectMeta"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZelFsOptions options;
        options.enable_appendable_object = c.appendable;
        TreeFs& fs = make_fs(options);
        // Puts "hello" back for each case, since the case before left the object empty.
        FileInode* f = file(fs, "f", "hello");
        const size_t mark = request_mark();
        struct stat st;
        ASSERT_EQ(setattr(fs, f->nodeid, c.to_set, 0, &st), 0);
        EXPECT_EQ(methods_after(mark), c.requests);
        EXPECT_EQ(get("f"), "");
        EXPECT_EQ(f->size, 0);
        EXPECT_EQ(st.st_size, 0);
        // The old etag named the replaced content, so it must not outlive it.
        EXPECT_TRUE(f->etag.empty());
        EXPECT_TRUE(f->data_changed);
        // A time sent along with the size wins over the store's, down to the nanosecond.
        if (c.to_set & FUSE_SET_ATTR_MTIME) {
            EXPECT_EQ(st.st_mtim.tv_sec, kNewMtime.tv_sec);
            EXPECT_EQ(st.st_mtim.tv_nsec, kNewMtime.tv_nsec);
        } else {
            // The new object's time, not the old one.
            EXPECT_GT(st.st_mtim.tv_sec, kOldMtime.tv_sec);
        }
    }
}

TEST_F(SetattrTest, RefusedSizeChangesSendNothingAndChangeNothing) {
    TreeFs& fs = make_fs();
    FileInode* clean = file(fs, "clean", "hello");
    FileInode* dirty = file(fs, "dirty", "hello");
    // Set by hand to stand for writes not yet uploaded; the object itself still holds "hello".
    dirty->dirty = true;
    FileInode* empty = file(fs, "empty", "");
    Inode* dir = fs.add(fs.root(), "d", INODE_DIR);
    struct Case {
        const char* what;
        Inode* inode;
        int to_set;
        off_t size;
        int result;
    };
    const int both = FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME;
    // Asking for 5 bytes on the 5-byte file is refused too: a non-zero size is not accepted even
    // when it changes nothing. Size 0 on the empty file is the one row that succeeds, and it also
    // sends no request.
    for (const auto& c : {
             Case{"non-zero size", clean, FUSE_SET_ATTR_SIZE, 5, -EOPNOTSUPP},
             Case{"non-zero size with mtime", clean, both, 5, -EOPNOTSUPP},
             Case{"growing", clean, both, 6, -EOPNOTSUPP},
             Case{"unflushed writes", dirty, both, 0, -EBUSY},
             Case{"directory", dir, FUSE_SET_ATTR_SIZE, 0, -EISDIR},
             Case{"already empty", empty, both, 0, 0},
         }) {
        SCOPED_TRACE(c.what);
        // Taken anew for each row, because three rows share the inode of "clean".
        const timespec mtime_before = c.inode->mtime;
        const int64_t size_before = c.inode->size;
        const size_t mark = request_mark();
        struct stat st;
        EXPECT_EQ(setattr(fs, c.inode->nodeid, c.to_set, c.size, &st), c.result);
        EXPECT_EQ(methods_after(mark), std::vector<std::string>{});
        EXPECT_EQ(c.inode->size, size_before);
        // Left out for the row that succeeds, whose request carries a modification time as well.
        if (c.result < 0) {
            EXPECT_EQ(c.inode->mtime.tv_sec, mtime_before.tv_sec) << "a refused request sets no time";
        }
    }
    EXPECT_EQ(get("clean"), "hello");
    EXPECT_EQ(get("dirty"), "hello");
    // One warning for each of the three non-zero rows and one error for the dirty file; the
    // directory and the empty file add to neither count.
    EXPECT_EQ(log.count(ALOG_WARN, "truncate to non-zero is not supported."), 3u);
    EXPECT_EQ(log.count(ALOG_ERROR, "is dirty, cannot be truncated"), 1u);
}

TEST_F(SetattrTest, FailedUploadLeavesTheInodeAsItWas) {
    for (const bool appendable : {false, true}) {
        SCOPED_TRACE(appendable ? "appendable" : "streaming");
        ZelFsOptions options;
        options.enable_appendable_object = appendable;
        TreeFs& fs = make_fs(options);
        FileInode* f = file(fs, "f", "hello");
        // Fails the first upload request once with a 403. In appendable mode the upload is the
        // POST, so the DELETE before it is not hit.
        ASSERT_EQ(zelsim->add_fault(FaultRule("error")
                                        .method(appendable ? "POST" : "PUT")
                                        .key_prefix("f")
                                        .count(1)
                                        .number("status", 403)
                                        .text("code", "AccessDenied")),
                  200);
        // The first round logs the same message, so the second compares with a count taken
        // beforehand.
        const size_t logged = log.count(ALOG_ERROR, "Failed to upload file: /f");
        struct stat st;
        // The store's 403 AccessDenied reaches the caller as -EACCES.
        EXPECT_EQ(setattr(fs, f->nodeid, FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME, 0, &st), -EACCES);
        EXPECT_EQ(f->size, 5);
        EXPECT_EQ(f->etag, "old-etag");
        EXPECT_FALSE(f->data_changed);
        EXPECT_EQ(f->mtime.tv_sec, kOldMtime.tv_sec);
        EXPECT_EQ(log.count(ALOG_ERROR, "Failed to upload file: /f"), logged + 1);
        ASSERT_EQ(zelsim->clear_faults(), 200);
    }
}

TEST_F(SetattrTest, OwnersModesAndAccessTimesAreAcceptedWithoutEffect) {
    TreeFs& fs = make_fs();
    FileInode* f = file(fs, "f", "hello");
    for (const int to_set : {FUSE_SET_ATTR_MODE, FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID, FUSE_SET_ATTR_ATIME,
                             FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW, FUSE_SET_ATTR_CTIME}) {
        SCOPED_TRACE(to_set);
        const size_t mark = request_mark();
        struct stat st;
        ASSERT_EQ(setattr(fs, f->nodeid, to_set, 0, &st), 0);
        EXPECT_EQ(methods_after(mark), std::vector<std::string>{});
        // The request carried mode 04777, uid 4242 and gid 4343; the defaults come back, so the
        // stat was overwritten and not just handed back.
        EXPECT_EQ(st.st_mode, S_IFREG | Attribute::DEFAULT_FILE_MODE);
        EXPECT_EQ(st.st_uid, Attribute::DEFAULT_UID);
        EXPECT_EQ(st.st_gid, Attribute::DEFAULT_GID);
        // The request's st_size was 0, but without FUSE_SET_ATTR_SIZE it must not count as a
        // truncate.
        EXPECT_EQ(st.st_size, 5);
        EXPECT_EQ(st.st_mtim.tv_sec, kOldMtime.tv_sec);
    }
    EXPECT_EQ(get("f"), "hello");
}

// The time set stays through refreshes from the store (an upload marks the
// attributes stale) for as long as attributes are kept; with none kept, the
// store's time comes back at the first refresh.
TEST_F(SetattrTest, ModificationTimeLivesInMemoryForTheAttributeTimeout) {
    for (const uint64_t attr_timeout : {uint64_t(60), uint64_t(0)}) {
        SCOPED_TRACE(attr_timeout);
        ZelFsOptions options;
        options.attr_timeout = attr_timeout;
        TreeFs& fs = make_fs(options);
        FileInode* f = file(fs, "f", "hello");
        const size_t mark = request_mark();
        struct stat st;
        ASSERT_EQ(setattr(fs, f->nodeid, FUSE_SET_ATTR_MTIME, 0, &st), 0);
        EXPECT_EQ(methods_after(mark), std::vector<std::string>{});
        EXPECT_EQ(st.st_mtim.tv_sec, kNewMtime.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, kNewMtime.tv_nsec);
        EXPECT_EQ(st.st_size, 5);

        f->attr_time = 0;  // stale: the store is asked
        struct stat seen {};
        ASSERT_EQ(fs.getattr(f->nodeid, &seen), 0);
        // With a timeout of 60 the time set must survive the refresh; with 0 it must not, so both
        // sides are then false.
        EXPECT_EQ(seen.st_mtim.tv_sec == kNewMtime.tv_sec, attr_timeout != 0);
        EXPECT_EQ(seen.st_size, 5);
    }
}

TEST_F(SetattrTest, UnknownAndStaleInodesAreStale) {
    TreeFs& fs = make_fs();
    FileInode* f = file(fs, "f", "hello");
    // The inode is marked before the call, so its node id is refused although the object is still
    // in the store. The next call uses an id that the test never added and must get the same
    // error.
    fs.mark_stale(f);
    struct stat st;
    EXPECT_EQ(setattr(fs, f->nodeid, FUSE_SET_ATTR_SIZE, 0, &st), -ESTALE);
    EXPECT_EQ(setattr(fs, 9999, FUSE_SET_ATTR_MTIME, 0, &st), -ESTALE);
    EXPECT_EQ(get("f"), "hello");
}

TEST_F(SetattrTest, LocksAllocationAndExtendedAttributesAreNotOffered) {
    TreeFs& fs = make_fs();
    FileInode* f = file(fs, "f", "hello");
    const uint64_t n = f->nodeid;
    char buf[64];
    // These calls return the negative errno itself, not -1 with errno set.
    EXPECT_EQ(fs.fallocate(n, 0, 10, 0), -EOPNOTSUPP);
    EXPECT_EQ(fs.flock(n, 0, LOCK_EX | LOCK_NB, 1), -EOPNOTSUPP);
    EXPECT_EQ(fs.setxattr(n, "user.a", "v", 1, 0), -EOPNOTSUPP);
    EXPECT_EQ(fs.getxattr(n, "user.a", buf, sizeof(buf)), -EOPNOTSUPP);
    EXPECT_EQ(fs.listxattr(n, buf, sizeof(buf)), -EOPNOTSUPP);
    EXPECT_EQ(fs.removexattr(n, "user.a"), -EOPNOTSUPP);
    EXPECT_EQ(f->size, 5);
}

TEST(SetattrHdfsTest, ExtendedAttributesSwitchedOffAreNotOffered) {
    ZelFsOptions options = TreeFs::hdfs();
    options.enable_xattr = false;
    // Declared before fs and so destroyed after it: fs holds a pointer to the executors and stores
    // that env owns.
    testing::StoreEnv env(1);
    TreeFs fs(options, env.env());
    char buf[64];
    EXPECT_EQ(fs.setxattr(kRoot, "user.a", "v", 1, 0), -EOPNOTSUPP);
    EXPECT_EQ(fs.getxattr(kRoot, "user.a", buf, sizeof(buf)), -EOPNOTSUPP);
    EXPECT_EQ(fs.listxattr(kRoot, buf, sizeof(buf)), -EOPNOTSUPP);
    EXPECT_EQ(fs.removexattr(kRoot, "user.a"), -EOPNOTSUPP);
}

}  // namespace
}  // namespace ZelFileSystem
