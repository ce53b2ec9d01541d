// Attribute changes, locks, allocation and extended attributes of a ZelFs in
// HDFS mode over the stand-in SDK, in a child process: what reaches the
// store, in which order, who may ask, and what the caller sees afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "src/common/fuse_api.h"
#include "tests/src/fs/hdfs/hdfs_child_fs.h"

namespace ZelFileSystem {
namespace {

using testing::HdfsChildFs;
using testing::TreeFs;
using zelfs::testing::HdfsChildStore;
using zelfs::testing::morvasdk_live;
using zelfs::testing::run_morvasdk_child;

constexpr uint64_t kRoot = kMountPointNodeId;
// Users and groups of the system databases: root, daemon, bin and sys.
constexpr uid_t kDaemon = 1;
constexpr uid_t kBin = 2;
constexpr gid_t kSys = 3;

// The child's file system after start-up, with names looked up from the store.
class SetattrChild {
public:
    SetattrChild() { EXPECT_EQ(fs().init(), 0); }

    HdfsChildStore& sdk() { return child_.sdk(); }
    TreeFs& fs() { return child_.fs(); }

    // A file with backing bytes `text`, looked up; its nodeid.
    uint64_t file(const std::string& name, const std::string& text = "") {
        sdk().write_file("/" + name, text);
        return lookup(name);
    }
    uint64_t lookup(const std::string& name) {
        uint64_t ino = 0;
        struct stat st {};
        EXPECT_EQ(fs().lookup(kRoot, name, &ino, &st), 0) << name;
        return ino;
    }
    FileInode* inode(uint64_t ino) { return static_cast<FileInode*>(fs().find(ino)); }

    // setattr as the caller uid:gid; the reply lands in *out when given.
    int set(uint64_t ino, int to_set, struct stat st, uid_t uid = 0, gid_t gid = 0, fuse_file_info* fi = nullptr,
            struct stat* out = nullptr) {
        const int r = fs().setattr(ino, &st, to_set, fi, uid, gid);
        if (out) *out = st;
        return r;
    }
    struct stat attr(uint64_t ino) {
        struct stat st {};
        EXPECT_EQ(fs().getattr(ino, &st), 0);
        return st;
    }

    // A handle as the kernel would hold it.
    uint64_t open(uint64_t ino, int flags) {
        uint64_t fh = 0;
        bool keep = false;
        EXPECT_EQ(fs().open(ino, flags, &fh, &keep), 0);
        return fh;
    }

    void print_live() {
        printf("live ctx %ld io %ld lock %ld xattr %ld\n", morvasdk_live("ctx"), morvasdk_live("io"),
               morvasdk_live("lock"), morvasdk_live("xattr"));
    }

private:
    static ZelFsOptions options() {
        ZelFsOptions o = TreeFs::hdfs();
        o.attr_timeout = 0;  // every getattr asks the store
        return o;
    }
    HdfsChildFs child_{options()};
};

struct stat mode_stat(mode_t mode) {
    struct stat st {};
    st.st_mode = mode;
    return st;
}

struct stat owner_stat(uid_t uid, gid_t gid) {
    struct stat st {};
    st.st_uid = uid;
    st.st_gid = gid;
    return st;
}

struct stat size_stat(off_t size) {
    struct stat st {};
    st.st_size = size;
    return st;
}

struct stat time_stat(const timespec& atime, const timespec& mtime) {
    struct stat st {};
    st.st_atim = atime;
    st.st_mtim = mtime;
    return st;
}

int64_t ms(const timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

TEST(HdfsSetattrTest, DISABLED_ChildModesAndOwners) {
    SetattrChild child;
    HdfsChildStore& sdk = child.sdk();
    const uint64_t f = child.file("f", "hello");
    EXPECT_EQ(child.attr(f).st_uid, 0u);  // the SDK's user: root

    // The set-user-id bit does not reach the store; the reply is the store's.
    struct stat out {};
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_MODE, mode_stat(S_IFREG | 04755), 0, 0, nullptr, &out), 0);
    EXPECT_EQ(out.st_mode, mode_t(S_IFREG | 0755));
    EXPECT_EQ(child.attr(f).st_mode, mode_t(S_IFREG | 0755));

    // Root gives the file away; from then on daemon owns it.
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID, owner_stat(kDaemon, kDaemon), 0, 0, nullptr, &out),
              0);
    EXPECT_EQ(out.st_uid, kDaemon);
    EXPECT_EQ(out.st_gid, kDaemon);

    struct Case {
        const char* what;
        int to_set;
        struct stat st;
        uid_t uid;
        gid_t gid;
        int want;
    };
    const Case cases[] = {
        {"chmod by another user", FUSE_SET_ATTR_MODE, mode_stat(S_IFREG | 0777), kBin, kBin, -EPERM},
        {"chown by another user", FUSE_SET_ATTR_UID, owner_stat(kBin, 0), kBin, kBin, -EPERM},
        {"chown away by the owner", FUSE_SET_ATTR_UID, owner_stat(kBin, 0), kDaemon, kDaemon, -EPERM},
        {"chgrp to a group the owner is not in", FUSE_SET_ATTR_GID, owner_stat(0, kBin), kDaemon, kDaemon, -EPERM},
        {"chown to root by the owner", FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID, owner_stat(0, kDaemon), kDaemon,
         kDaemon, -EPERM},
        {"chown to the owner itself", FUSE_SET_ATTR_UID, owner_stat(kDaemon, 0), kDaemon, kDaemon, 0},
        {"chgrp to the owner's group", FUSE_SET_ATTR_GID, owner_stat(0, kDaemon), kDaemon, kDaemon, 0},
        {"chmod by the owner", FUSE_SET_ATTR_MODE, mode_stat(S_IFREG | 0640), kDaemon, kDaemon, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdk.clear_calls();
        EXPECT_EQ(child.set(f, c.to_set, c.st, c.uid, c.gid), c.want);
        if (c.want < 0) {
            EXPECT_EQ(sdk.calls("mrv_setOwner") + sdk.calls("mrv_setPermission"), 0);
        }
        const struct stat now = child.attr(f);
        EXPECT_EQ(now.st_uid, kDaemon);
        EXPECT_EQ(now.st_gid, kDaemon);
    }
    EXPECT_EQ(child.attr(f).st_mode, mode_t(S_IFREG | 0640));
    // A group the caller runs with is one it belongs to.
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_GID, owner_stat(0, kSys), kDaemon, kSys, nullptr, &out), 0);
    EXPECT_EQ(out.st_gid, kSys);
    EXPECT_EQ(out.st_uid, kDaemon);

    // A failing mode step stops the owner, size and time steps.
    const uint64_t g = child.file("g", "12345");
    sdk.arm("fail mrv_setPermission 1 4108 - denied\n");
    sdk.clear_calls();
    // Root stays the owner, whom alone the size step lets through.
    struct stat all = owner_stat(0, kDaemon);
    all.st_mode = S_IFREG | 0600;
    all.st_size = 1;
    all.st_mtim = {1000, 0};
    EXPECT_EQ(child.set(g, FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_SIZE |
                               FUSE_SET_ATTR_MTIME,
                        all),
              -EACCES);
    sdk.arm("");
    EXPECT_EQ(sdk.calls("mrv_setPermission"), 1);
    EXPECT_EQ(sdk.calls("mrv_setOwner") + sdk.calls("mrv_truncate") + sdk.calls("mrv_setTimes"), 0);
    EXPECT_EQ(sdk.read_file("/g"), "12345");
    // The same request without the fault runs every step in order.
    sdk.clear_calls();
    ASSERT_EQ(child.set(g, FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_SIZE |
                               FUSE_SET_ATTR_MTIME,
                        all, 0, 0, nullptr, &out),
              0);
    EXPECT_EQ(out.st_mode, mode_t(S_IFREG | 0600));
    EXPECT_EQ(out.st_gid, kDaemon);
    EXPECT_EQ(out.st_size, 1);
    EXPECT_EQ(out.st_mtim.tv_sec, 1000);
    EXPECT_EQ(sdk.read_file("/g"), "1");

    // A change-time request alone still answers with the store's view.
    ASSERT_EQ(::truncate(sdk.local("/g").c_str(), 4), 0);
    EXPECT_EQ(child.set(g, FUSE_SET_ATTR_CTIME, {}, 0, 0, nullptr, &out), 0);
    EXPECT_EQ(out.st_size, 4);
    child.print_live();
}

TEST(HdfsSetattrTest, DISABLED_ChildSizes) {
    SetattrChild child;
    HdfsChildStore& sdk = child.sdk();
    const uint64_t f = child.file("f", "abc");

    // Growth by path: zeros after the old end, and the cached data stays.
    struct stat out {};
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_SIZE, size_stat(6), 0, 0, nullptr, &out), 0);
    EXPECT_EQ(out.st_size, 6);
    EXPECT_EQ(sdk.read_file("/f"), std::string("abc\0\0\0", 6));
    EXPECT_FALSE(child.inode(f)->data_changed);
    // Shrinking truncates and drops the cached data.
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_SIZE, size_stat(2), 0, 0, nullptr, &out), 0);
    EXPECT_EQ(out.st_size, 2);
    EXPECT_EQ(sdk.read_file("/f"), "ab");
    EXPECT_TRUE(child.inode(f)->data_changed);
    // The current size makes no size call.
    sdk.clear_calls();
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_SIZE, size_stat(2)), 0);
    EXPECT_EQ(sdk.calls("mrv_truncate") + sdk.calls("mrv_open") + sdk.calls("mrv_fallocate"), 0);

    // Refusals: another user, a directory, a failing truncation.
    sdk.clear_calls();
    EXPECT_EQ(child.set(f, FUSE_SET_ATTR_SIZE, size_stat(0), kDaemon, kDaemon), -EACCES);
    ASSERT_EQ(::mkdir(sdk.local("/d").c_str(), 0755), 0);
    EXPECT_EQ(child.set(child.lookup("d"), FUSE_SET_ATTR_SIZE, size_stat(0)), -EISDIR);
    sdk.arm("fail mrv_truncate 1 1007 - broken\n");
    EXPECT_EQ(child.set(f, FUSE_SET_ATTR_SIZE, size_stat(1)), -EIO);
    sdk.arm("fail mrv_fallocate 1 1003 - full\n");
    EXPECT_EQ(child.set(f, FUSE_SET_ATTR_SIZE, size_stat(100)), -ENOSPC);
    sdk.arm("");
    EXPECT_EQ(sdk.read_file("/f"), "ab");
    EXPECT_EQ(child.inode(f)->size, 2);

    // Through an open file: its handle truncates, and a request without a
    // handle behind its file information goes by path.
    const uint64_t fh = child.open(f, O_RDWR);
    fuse_file_info fi{};
    fi.fh = fh;
    ASSERT_EQ(child.fs().write(f, fh, "WXYZ", 4, 0), 4);
    child.inode(f)->data_changed = false;
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW, size_stat(3), 0, 0, &fi, &out), 0);
    EXPECT_EQ(out.st_size, 3);
    EXPECT_TRUE(child.inode(f)->data_changed);
    EXPECT_EQ(child.set(f, FUSE_SET_ATTR_SIZE, size_stat(5), kDaemon, kDaemon, &fi), -EACCES);
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_SIZE, size_stat(5), 0, 0, &fi, &out), 0);
    ASSERT_EQ(child.fs().write(f, fh, "!", 1, 5), 1);
    EXPECT_EQ(child.fs().release(f, fh), 0);
    EXPECT_EQ(sdk.read_file("/f"), std::string("WXY\0\0!", 6));
    fi.fh = 0;
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_SIZE, size_stat(1), 0, 0, &fi), 0);
    EXPECT_EQ(sdk.read_file("/f"), "W");
    child.print_live();
}

TEST(HdfsSetattrTest, DISABLED_ChildTimes) {
    SetattrChild child;
    HdfsChildStore& sdk = child.sdk();
    const uint64_t f = child.file("f", "x");
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID, owner_stat(kDaemon, kDaemon)), 0);

    // The owner sets explicit times; the store keeps milliseconds.
    const timespec atime{1600000000, 123456789};
    const timespec mtime{1700000000, 987654321};
    struct stat out {};
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME, time_stat(atime, mtime), kDaemon, kDaemon,
                        nullptr, &out),
              0);
    EXPECT_EQ(ms(out.st_mtim), ms(mtime));
    EXPECT_EQ(ms(out.st_atim), ms(atime));

    struct Case {
        const char* what;
        int to_set;
        timespec atime;
        timespec mtime;
        uid_t uid;
        int want;
        int store_calls;
    };
    const int both = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME;
    const int both_now = both | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
    const timespec same_ms_a{atime.tv_sec, atime.tv_nsec / 1000000 * 1000000};
    const timespec same_ms_m{mtime.tv_sec, mtime.tv_nsec / 1000000 * 1000000 + 999999};
    const Case cases[] = {
        {"owner, unchanged to the millisecond", both, same_ms_a, same_ms_m, kDaemon, 0, 0},
        {"another user, unchanged to the millisecond", both, same_ms_a, same_ms_m, kBin, 0, 0},
        {"another user, an explicit mtime", FUSE_SET_ATTR_MTIME, {}, {1, 0}, kBin, -EPERM, 0},
        {"another user, an explicit atime", FUSE_SET_ATTR_ATIME, {1, 0}, {}, kBin, -EPERM, 0},
        {"another user, now, without write permission", both_now, {}, {}, kBin, -EACCES, 0},
        {"root, an explicit mtime", FUSE_SET_ATTR_MTIME, {}, {1800000000, 5000000}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdk.clear_calls();
        EXPECT_EQ(child.set(f, c.to_set, time_stat(c.atime, c.mtime), c.uid, c.uid), c.want);
        EXPECT_EQ(sdk.calls("mrv_setTimes"), c.store_calls);
    }
    EXPECT_EQ(ms(child.attr(f).st_mtim), 1800000000005);
    EXPECT_EQ(ms(child.attr(f).st_atim), ms(atime));

    // Write permission lets another user set both times to now.
    ASSERT_EQ(child.set(f, FUSE_SET_ATTR_MODE, mode_stat(S_IFREG | 0666)), 0);
    timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_EQ(child.set(f, both_now, {}, kBin, kBin, nullptr, &out), 0);
    EXPECT_GE(ms(out.st_mtim), ms(before));
    EXPECT_GE(ms(out.st_atim), ms(before));
    child.print_live();
}

TEST(HdfsSetattrTest, DISABLED_ChildLocksAllocationAndXattrs) {
    SetattrChild child;
    HdfsChildStore& sdk = child.sdk();
    TreeFs& fs = child.fs();
    const uint64_t f = child.file("f", "abc");
    const uint64_t h1 = child.open(f, O_RDWR);
    const uint64_t h2 = child.open(f, O_RDONLY);

    // Only non-blocking locks and unlocks are offered.
    sdk.clear_calls();
    for (int op : {LOCK_EX, LOCK_SH, 0, LOCK_NB}) EXPECT_EQ(fs.flock(f, h1, op, 11), -EOPNOTSUPP) << op;
    EXPECT_EQ(sdk.calls("mrv_setLock"), 0);
    EXPECT_EQ(fs.flock(f, h1, LOCK_EX | LOCK_NB, 11), 0);
    EXPECT_EQ(fs.flock(f, h2, LOCK_EX | LOCK_NB, 22), -EAGAIN);
    EXPECT_EQ(fs.flock(f, h2, LOCK_SH | LOCK_NB, 22), -EAGAIN);
    EXPECT_EQ(fs.flock(f, h1, LOCK_UN, 11), 0);
    EXPECT_EQ(fs.flock(f, h2, LOCK_SH | LOCK_NB, 22), 0);
    EXPECT_EQ(fs.flock(f, h1, LOCK_SH | LOCK_NB, 11), 0);  // shared with another owner
    EXPECT_EQ(fs.flock(f, h1, LOCK_EX | LOCK_NB, 11), -EAGAIN);
    EXPECT_EQ(fs.flock(f, h1, LOCK_UN | LOCK_NB, 11), 0);
    // Closing the file releases the lock its handle still holds.
    EXPECT_EQ(fs.release(f, h2), 0);
    EXPECT_EQ(fs.flock(f, h1, LOCK_EX | LOCK_NB, 11), 0);

    // Allocation: nothing inside the size, growth beyond it.
    FileInode* inode = child.inode(f);
    inode->data_changed = false;
    inode->attr_time = 77;
    sdk.clear_calls();
    EXPECT_EQ(fs.fallocate(f, 1, 2, h1), 0);
    EXPECT_EQ(inode->size, 3);
    EXPECT_FALSE(inode->data_changed);
    EXPECT_EQ(sdk.calls("mrv_fallocate"), 0);
    EXPECT_EQ(fs.fallocate(f, 2, 6, h1), 0);
    EXPECT_EQ(inode->size, 8);
    EXPECT_TRUE(inode->data_changed);
    EXPECT_EQ(inode->attr_time, 0);
    EXPECT_EQ(sdk.read_file("/f"), std::string("abc\0\0\0\0\0", 8));
    EXPECT_EQ(fs.fallocate(f, INT64_MAX - 1, 2, h1), -EFBIG);
    EXPECT_EQ(fs.release(f, h1), 0);

    // Extended attributes live in the store.
    EXPECT_EQ(fs.setxattr(f, "user.k", "value", 5, 0), 0);
    char buf[64] = {};
    EXPECT_EQ(fs.getxattr(f, "user.k", buf, 0), 5);
    EXPECT_EQ(fs.getxattr(f, "user.k", buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "value");
    EXPECT_EQ(fs.listxattr(f, buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "user.k");
    EXPECT_EQ(fs.setxattr(f, "user.k", "v", 1, XATTR_CREATE), -EEXIST);
    EXPECT_EQ(fs.removexattr(f, "user.k"), 0);
    EXPECT_EQ(fs.getxattr(f, "user.k", buf, sizeof(buf)), -ENODATA);

    // A file deleted behind the mount is stale to every one of them.
    ASSERT_EQ(::unlink(sdk.local("/f").c_str()), 0);
    struct stat st {};
    EXPECT_EQ(fs.getattr(f, &st), -ENOENT);
    EXPECT_EQ(fs.flock(f, 0, LOCK_UN, 11), -ESTALE);
    EXPECT_EQ(fs.fallocate(f, 0, 1, 0), -ESTALE);
    EXPECT_EQ(child.set(f, FUSE_SET_ATTR_MODE, mode_stat(0644)), -ESTALE);
    child.print_live();
}

TEST(HdfsSetattrTest, ModesAndOwnersFollowTheStoreAndItsOwnerRules) {
    run_morvasdk_child("HdfsSetattrTest.DISABLED_ChildModesAndOwners",
                       {"chmod success, nodeid: 2, path: /f, mode: 0o755",
                        "chown success, nodeid: 2, path: /f, uid: 1, gid: 1",
                        "Failed to chmod, path: /g, mode: 0o600, error: -13", "live ctx 0 io 0 lock 0 xattr 0"});
}

TEST(HdfsSetattrTest, SizesByPathAndThroughTheOpenFile) {
    run_morvasdk_child("HdfsSetattrTest.DISABLED_ChildSizes",
                       {"truncate success, nodeid: 2, path: /f, target_size: 2",
                        "Failed to truncate, nodeid: 2, size: 1, r: -5",
                        "Failed to fallocate, nodeid: 2, offset: 2, len: 98, r: -28",
                        "ftruncate success, nodeid: 2, target_size: 3", "live ctx 0 io 0 lock 0 xattr 0"});
}

TEST(HdfsSetattrTest, TimesByOwnerAndByOthers) {
    run_morvasdk_child("HdfsSetattrTest.DISABLED_ChildTimes",
                       {"utimensat success, path: /f, atime_ms: 1600000000123, mtime_ms: 1700000000987",
                        "live ctx 0 io 0 lock 0 xattr 0"});
}

TEST(HdfsSetattrTest, LocksAllocationAndExtendedAttributes) {
    run_morvasdk_child("HdfsSetattrTest.DISABLED_ChildLocksAllocationAndXattrs", {"live ctx 0 io 0 lock 0 xattr 0"});
}

}  // namespace
}  // namespace ZelFileSystem
