// Creation and removal through a real FUSE mount of a bucket on the
// emulator, with ordinary system calls: what the kernel asks, what reaches
// the store, and the errors a user sees.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/call_errno.h"
#include "tests/support/fuse_mount.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::err;
using zelfs::testing::FuseMount;
using zelfs::testing::FuseMountOptions;

class CreateRemoveMountTest : public testing::ZelsimFsTest {
protected:
    std::string read_link(const std::string& path) {
        char buf[4096];
        // readlink writes no terminating zero, so the string is built from the returned length. A
        // failure comes back as text, which shows the reason when a comparison fails.
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
        return n < 0 ? "error " + std::string(strerror(errno)) : std::string(buf, n);
    }
    // Links need the mount point, which the FUSE workers read: it is set
    // before they start.
    static ZelFsOptions with_symlinks(std::string mountpoint) {
        ZelFsOptions o;
        o.enable_symlink = true;
        o.mountpoint = std::move(mountpoint);
        return o;
    }
};

// Only PUT and DELETE requests are counted, so lookups and existence checks may go out besides
// them. Both carry the key with the final "/", which marks the directory object.
TEST_F(CreateRemoveMountTest, MkdirAndRmdirSendOneRequestEach) {
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const std::string d = mnt.path("d");
    size_t mark = request_mark();
    ASSERT_EQ(err(::mkdir(d.c_str(), 0700)), 0);
    const auto puts = requests_after(mark, "PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].key, "d/");
    EXPECT_EQ(puts[0].body_length, 0);
    struct stat st {};
    ASSERT_EQ(err(::stat(d.c_str(), &st)), 0);
    // Neither the requested mode nor the umask shows.
    EXPECT_EQ(st.st_mode, S_IFDIR | Attribute::DEFAULT_DIR_MODE);
    EXPECT_EQ(err(::mkdir(d.c_str(), 0700)), EEXIST);

    mark = request_mark();
    ASSERT_EQ(err(::rmdir(d.c_str())), 0);
    EXPECT_EQ(keys_after(mark, "DELETE"), std::vector<std::string>{"d/"});
    EXPECT_FALSE(exists("d/"));
    EXPECT_EQ(err(::stat(d.c_str(), &st)), ENOENT);
    // The name can be made again.
    ASSERT_EQ(err(::mkdir(d.c_str(), 0700)), 0);
    EXPECT_TRUE(exists("d/"));
}

// Until the close, the new file exists only in the file system: fstat already describes it while
// no PUT has been sent. The exclusive open of a name that is in the store must fail and leave its
// content as it was.
TEST_F(CreateRemoveMountTest, ANewFileSendsNothingBeforeItsClose) {
    put("taken", "data");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const size_t mark = request_mark();
    const int fd = ::open(mnt.path("f").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(requests_after(mark, "PUT").empty());
    struct stat st {};
    ASSERT_EQ(err(::fstat(fd, &st)), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | Attribute::DEFAULT_FILE_MODE);
    EXPECT_EQ(st.st_size, 0);
    ::close(fd);
    EXPECT_EQ(err(::open(mnt.path("taken").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600)), EEXIST);
    EXPECT_EQ(get("taken"), "data");
}

// The limit of 255 bytes is for the name alone. The directory's key has 256 bytes with its "/" and
// is still accepted, while a name of 256 bytes is refused before any request is sent.
TEST_F(CreateRemoveMountTest, LongNames) {
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(err(::mkdir(mnt.path(std::string(255, 'n')).c_str(), 0755)), 0);
    EXPECT_TRUE(exists(std::string(255, 'n') + "/"));
    const size_t mark = request_mark();
    EXPECT_EQ(err(::mkdir(mnt.path(std::string(256, 'n')).c_str(), 0755)), ENAMETOOLONG);
    EXPECT_TRUE(requests_after(mark).empty());
}

// The service keeps keys of up to 1,023 bytes, the bucket prefix and a
// directory's final "/" included: a path whose key would be longer is
// refused as too long, and no request carries such a key.
TEST_F(CreateRemoveMountTest, PathsPastTheLongestKey) {
    for (const std::string prefix : {"", "pre/fix"}) {
        SCOPED_TRACE("prefix " + prefix);
        // Each round has its own file system because the prefix belongs to the store's options.
        // The mount is declared after it and so goes away first.
        TreeFs fs({}, make_store_env(options(prefix, true)));
        FuseMount mnt(&fs);
        ASSERT_TRUE(mnt.ok());
        // The bytes a key has before the path: 0 without a prefix, 7 + 1 = 8 for "pre/fix" and its
        // slash.
        const size_t key_start = prefix.empty() ? 0 : prefix.size() + 1;
        // Directories of 200 bytes down to a key of 1,004 bytes.
        std::string dir;
        // Without a prefix dir grows to 200, 401, 602, 803 and 1,004 bytes; with the 8 bytes of
        // "pre/fix/" it stops at 803, as 8 + 803 + 201 is more than 1,004. Being this deep keeps
        // the last name short, so the errors below come from the key's length and not from the 255
        // bytes of a name.
        for (char c = 'a'; key_start + dir.size() + 201 <= 1004; ++c) {
            dir += (dir.empty() ? "" : "/") + std::string(200, c);
            ASSERT_EQ(err(::mkdir(mnt.path(dir).c_str(), 0755)), 0) << dir.size();
        }
        // The path below dir whose object key has `length` bytes.
        auto with_key = [&](size_t length, char c) {
            // For a key of 1,023 bytes the last name has 1023 - 0 - 1004 - 1 = 18 bytes without a
            // prefix and 1023 - 8 - 803 - 1 = 211 with it.
            return dir + "/" + std::string(length - key_start - dir.size() - 1, c);
        };
        const size_t mark = request_mark();
        const int fd = ::open(mnt.path(with_key(1023, 'f')).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ASSERT_EQ(::close(fd), 0);
        EXPECT_EQ(get(prefix.empty() ? with_key(1023, 'f') : prefix + "/" + with_key(1023, 'f')), "x");
        // A directory's path may be one byte shorter than a file's: 1,022 bytes and the final "/"
        // make 1,023.
        EXPECT_EQ(err(::mkdir(mnt.path(with_key(1022, 'd')).c_str(), 0755)), 0);

        EXPECT_EQ(err(::open(mnt.path(with_key(1024, 'f')).c_str(), O_CREAT | O_WRONLY, 0644)), ENAMETOOLONG);
        EXPECT_EQ(err(::mkdir(mnt.path(with_key(1023, 'e')).c_str(), 0755)), ENAMETOOLONG);
        // The source is a valid path and only the target is too long. The refused rename must
        // leave the source in place, which the first stat below checks.
        EXPECT_EQ(err(::rename(mnt.path(with_key(1023, 'f')).c_str(), mnt.path(with_key(1024, 'g')).c_str())),
                  ENAMETOOLONG);
        struct stat st {};
        EXPECT_EQ(err(::stat(mnt.path(with_key(1023, 'f')).c_str(), &st)), 0);
        // This path fits as a file, though not as a directory, where "/" would make 1,024 bytes.
        // The answer must still be that it does not exist.
        EXPECT_EQ(err(::stat(mnt.path(with_key(1023, 'h')).c_str(), &st)), ENOENT);
        // For paths that cannot exist either error will do.
        for (const int e : {err(::stat(mnt.path(with_key(1024, 'h')).c_str(), &st)),
                            err(::unlink(mnt.path(with_key(1024, 'h')).c_str()))}) {
            EXPECT_TRUE(e == ENAMETOOLONG || e == ENOENT) << strerror(e);
        }
        for (const auto& r : requests_after(mark)) {
            // A logged key may carry a query after "?", which does not count towards the length.
            // Without one, find gives npos and substr keeps the whole key.
            EXPECT_LE(r.key.substr(0, r.key.find('?')).size(), 1023u) << r.method;
        }
    }
}

TEST_F(CreateRemoveMountTest, LinksResolveInsideTheMount) {
    FuseMountOptions at;
    // The directory is made first because its path has to be in the file system's options before
    // the mount starts.
    at.dir = FuseMount::make_dir();
    ASSERT_FALSE(at.dir.empty());
    TreeFs& fs = make_fs(with_symlinks(at.dir));
    FuseMount mnt(&fs, at);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(err(::mkdir(mnt.path("x").c_str(), 0755)), 0);
    ASSERT_EQ(err(::mkdir(mnt.path("z").c_str(), 0755)), 0);

    // The target is normalised as text: "." is dropped and "b/.." cancels out, although none of
    // these names exist.
    ASSERT_EQ(err(::symlink("a/./b/../c", mnt.path("l").c_str())), 0);
    EXPECT_EQ(read_link(mnt.path("l")), "a/c");
    // An absolute target below the mount is shown relative to the link's directory: seen from z,
    // x/y is one level up and then down.
    ASSERT_EQ(err(::symlink(mnt.path("x/y").c_str(), mnt.path("z/l").c_str())), 0);
    EXPECT_EQ(read_link(mnt.path("z/l")), "../x/y");
    struct stat st {};
    // lstat looks at the link itself and succeeds while the target is missing; the stat calls
    // below follow it.
    EXPECT_EQ(err(::lstat(mnt.path("z/l").c_str(), &st)), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The link leads where the absolute target pointed.
    EXPECT_EQ(err(::stat(mnt.path("z/l").c_str(), &st)), ENOENT);
    ASSERT_EQ(err(::mkdir(mnt.path("x/y").c_str(), 0755)), 0);
    ASSERT_EQ(err(::stat(mnt.path("z/l").c_str(), &st)), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A short buffer gets exactly its size.
    char buf[8];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(::readlink(mnt.path("z/l").c_str(), buf, 3), 3);
    EXPECT_EQ(std::string(buf, sizeof(buf)), "../#####");

    // The mount point itself is refused as well, with or without a slash. The path with "2" added
    // begins with the same text but is a sibling directory, so comparing leading characters alone
    // would let it through.
    for (const std::string& outside :
         {mnt.path(), mnt.path() + "/", mnt.path() + "2/y", std::string("/etc")}) {
        SCOPED_TRACE(outside);
        const size_t mark = request_mark();
        EXPECT_EQ(err(::symlink(outside.c_str(), mnt.path("bad").c_str())), EINVAL);
        EXPECT_TRUE(requests_after(mark, "PUT").empty());
    }

    const size_t mark = request_mark();
    ASSERT_EQ(err(::unlink(mnt.path("z/l").c_str())), 0);
    EXPECT_EQ(keys_after(mark, "DELETE"), std::vector<std::string>{"z/l"});
    EXPECT_EQ(err(::lstat(mnt.path("z/l").c_str(), &st)), ENOENT);
}

// Links are off unless enabled, and mknod refuses even a regular file; a file is created by
// opening it with O_CREAT.
TEST_F(CreateRemoveMountTest, LinksAndNodesThatAreNotOffered) {
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const size_t mark = request_mark();
    EXPECT_EQ(err(::symlink("t", mnt.path("l").c_str())), EOPNOTSUPP);
    EXPECT_EQ(err(::mkfifo(mnt.path("p").c_str(), 0644)), ENOSYS);
    EXPECT_EQ(err(::mknod(mnt.path("n").c_str(), S_IFREG | 0644, 0)), ENOSYS);
    EXPECT_TRUE(requests_after(mark, "PUT").empty());
}

// d has no object of its own and exists only as a prefix, while e was made here and then filled
// behind the mount's back. In both cases rmdir has to learn from the store that something is
// inside, and it must do so before sending any DELETE.
TEST_F(CreateRemoveMountTest, RmdirKeepsADirectoryThatHoldsObjects) {
    put("d/deep/f", "x");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    // Another client fills a directory made here.
    ASSERT_EQ(err(::mkdir(mnt.path("e").c_str(), 0755)), 0);
    put("e/g", "x");
    for (const char* name : {"d", "e"}) {
        SCOPED_TRACE(name);
        const size_t mark = request_mark();
        EXPECT_EQ(err(::rmdir(mnt.path(name).c_str())), ENOTEMPTY);
        EXPECT_TRUE(keys_after(mark, "DELETE").empty());
        struct stat st {};
        EXPECT_EQ(err(::stat(mnt.path(name).c_str(), &st)), 0);
    }
    EXPECT_TRUE(exists("d/deep/f"));
    EXPECT_TRUE(exists("e/"));
    EXPECT_TRUE(exists("e/g"));
}

TEST_F(CreateRemoveMountTest, FailedDeletes) {
    put("d/", "");
    put("f", "data");
    put("g", "data");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    struct stat st {};
    // The names are looked up before any fault is set, so the mount knows all three when their
    // deletes fail.
    ASSERT_EQ(err(::stat(mnt.path("d").c_str(), &st)), 0);
    ASSERT_EQ(err(::stat(mnt.path("f").c_str(), &st)), 0);
    ASSERT_EQ(err(::stat(mnt.path("g").c_str(), &st)), 0);

    // A refused delete leaves the directory and the file.
    fail_next("DELETE", "d/", 403, "AccessDenied");
    EXPECT_EQ(err(::rmdir(mnt.path("d").c_str())), EACCES);
    EXPECT_EQ(err(::stat(mnt.path("d").c_str(), &st)), 0);
    EXPECT_TRUE(exists("d/"));
    fail_next("DELETE", "f", 403, "AccessDenied");
    EXPECT_EQ(err(::unlink(mnt.path("f").c_str())), EACCES);
    EXPECT_EQ(err(::stat(mnt.path("f").c_str(), &st)), 0);
    EXPECT_EQ(get("f"), "data");

    // A file whose object is already gone is removed all the same.
    fail_next("DELETE", "g", 404, "NoSuchKey");
    EXPECT_EQ(err(::unlink(mnt.path("g").c_str())), 0);
    // The earlier fault for f was used up by one request, so this second attempt reaches the
    // store.
    EXPECT_EQ(err(::unlink(mnt.path("f").c_str())), 0);
    EXPECT_FALSE(exists("f"));
    EXPECT_EQ(err(::stat(mnt.path("f").c_str(), &st)), ENOENT);
}

}  // namespace
}  // namespace ZelFileSystem
