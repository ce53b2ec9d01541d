// Attribute changes through a real FUSE mount of a bucket on the emulator,
// with the system calls truncate(1), chmod(1), chown(1) and touch(1) make.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/call_errno.h"
#include "tests/support/fuse_mount.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::err;
using zelfs::testing::FuseMount;

// Runs truncate, chmod, chown and utimensat on mounted paths and checks both ends: what stat then
// shows and what the store was sent. Objects go into the bucket before the mount, and a mark in
// the request log keeps that set-up out of the counts. Counting PUT requests after the mark tells
// a change that reaches the store from one that stays in memory.
class SetattrMountTest : public testing::ZelsimFsTest {
protected:
    size_t puts_after(size_t mark) { return requests_after(mark, "PUT").size(); }
};

TEST_F(SetattrMountTest, TruncateEmptiesTheObjectOrIsRefused) {
    put("f", "hello");
    put("g", "hello world");
    put("e", "");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    struct stat st {};
    for (const char* name : {"f", "g", "e"}) ASSERT_EQ(err(::stat(mnt.path(name).c_str(), &st)), 0) << name;

    size_t mark = request_mark();
    ASSERT_EQ(err(::truncate(mnt.path("f").c_str(), 0)), 0);
    EXPECT_EQ(puts_after(mark), 1u);
    EXPECT_EQ(get("f"), "");
    ASSERT_EQ(err(::stat(mnt.path("f").c_str(), &st)), 0);
    EXPECT_EQ(st.st_size, 0);

    // A fresh mark leaves out the upload that emptied f, so the count below covers just the next
    // three calls.
    mark = request_mark();
    EXPECT_EQ(err(::truncate(mnt.path("g").c_str(), 5)), EOPNOTSUPP);
    // f holds 0 bytes by now, so this would grow it; that is refused just as cutting g from 11
    // bytes to 5 is.
    EXPECT_EQ(err(::truncate(mnt.path("f").c_str(), 5)), EOPNOTSUPP);
    // e already has the wanted size, so the call succeeds without an upload.
    EXPECT_EQ(err(::truncate(mnt.path("e").c_str(), 0)), 0);
    EXPECT_EQ(puts_after(mark), 0u);
    EXPECT_EQ(get("g"), "hello world");
    ASSERT_EQ(err(::stat(mnt.path("g").c_str(), &st)), 0);
    EXPECT_EQ(st.st_size, 11);
}

TEST_F(SetattrMountTest, ModesOwnersAndAccessTimesStayAsTheyWere) {
    put("f", "hello");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const std::string f = mnt.path("f");
    struct stat before {};
    ASSERT_EQ(err(::stat(f.c_str(), &before)), 0);
    const size_t mark = request_mark();

    EXPECT_EQ(err(::chmod(f.c_str(), 0600)), 0);
    EXPECT_EQ(err(::chown(f.c_str(), 1234, 1234)), 0);
    // The access time comes first, the modification time second; UTIME_OMIT keeps the latter out
    // of the request.
    const timespec atime_only[2] = {{1'500'000'000, 0}, {0, UTIME_OMIT}};
    EXPECT_EQ(err(::utimensat(AT_FDCWD, f.c_str(), atime_only, 0)), 0);
    struct stat after {};
    ASSERT_EQ(err(::stat(f.c_str(), &after)), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_size, 5);

    // touch -m -d: the new time shows.
    const timespec mtime_only[2] = {{0, UTIME_OMIT}, {1'500'000'000, 250'000'000}};
    ASSERT_EQ(err(::utimensat(AT_FDCWD, f.c_str(), mtime_only, 0)), 0);
    ASSERT_EQ(err(::stat(f.c_str(), &after)), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 250'000'000);
    EXPECT_EQ(after.st_size, 5);

    EXPECT_EQ(err(::setxattr(f.c_str(), "user.a", "v", 1, 0)), EOPNOTSUPP);
    // Covers the new modification time as well: stat shows it, yet nothing was uploaded for it.
    EXPECT_TRUE(requests_after(mark, "PUT").empty());
    EXPECT_EQ(get("f"), "hello");
}

}  // namespace
}  // namespace ZelFileSystem
