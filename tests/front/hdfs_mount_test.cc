// `zelfs2 mount` of an HDFS endpoint through the real binary over the
// stand-in SDK, whose store is a local directory: ordinary tools and system
// calls on the mount, checked against the backing files. Callers of other
// users are real processes that changed their ids, so the kernel's checks
// and the mount's own both apply to them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/front/hdfs_mount.h"
#include "tests/support/outside_program.h"

namespace {

using namespace zelfs::testing;

TEST(HdfsMountTest, NamespaceAndDataThroughTheMount) {
    HdfsMount m;
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    write_file(m.local("a.txt"), "hello");
    ASSERT_EQ(::mkdir(m.local("sub").c_str(), 0750), 0);

    // ls -l shows the store's entries with their modes and owner.
    const std::string listing = shell_output("ls -l " + m.path("") + " | tr -s ' '");
    const std::string file_line = line_ending_with(listing, " a.txt");
    EXPECT_EQ(file_line.rfind("-rw-r--r-- ", 0), 0u) << listing;
    EXPECT_NE(file_line.find(" root root 5 "), std::string::npos) << listing;
    EXPECT_EQ(line_ending_with(listing, " sub").rfind("drwxr-x--- ", 0), 0u) << listing;

    // mkdir makes a directory in the store with the requested mode.
    ASSERT_EQ(::mkdir(m.path("made").c_str(), 0700), 0);
    struct stat st {};
    ASSERT_EQ(::stat(m.local("made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(stat_of(m.path("made")).st_mode, mode_t(S_IFDIR | 0700));

    // mv over an existing file replaces it.
    write_file(m.path("src"), "new bytes");
    write_file(m.path("dst"), "old");
    ASSERT_EQ(shell("mv " + m.path("src") + " " + m.path("dst")), 0);
    EXPECT_EQ(read_file(m.local("dst")), "new bytes");
    EXPECT_NE(::access(m.local("src").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(m.path("dst")), "new bytes");

    // Opening with O_TRUNC empties the file and keeps its owner and mode.
    write_file(m.path("t"), "long old content");
    ASSERT_EQ(::chmod(m.path("t").c_str(), 0600), 0);
    ASSERT_EQ(::chown(m.path("t").c_str(), kDaemon, kDaemon), 0);
    const std::string t = m.path("t");
    ASSERT_EQ(as_user(kDaemon, kDaemon,
                      [&] {
                          const int fd = ::open(t.c_str(), O_WRONLY | O_TRUNC);
                          if (fd < 0) return errno;
                          if (::write(fd, "x", 1) != 1) return errno;
                          return errno_of(::close(fd));
                      }),
              0);
    EXPECT_EQ(read_file(m.local("t")), "x");
    st = stat_of(m.path("t"));
    EXPECT_EQ(st.st_mode, mode_t(S_IFREG | 0600));
    EXPECT_EQ(st.st_uid, kDaemon);
    EXPECT_EQ(st.st_gid, kDaemon);
    EXPECT_EQ(st.st_size, 1);

    // Several MiB written in odd pieces arrive byte for byte and read back so.
    std::string bytes(3 * 1024 * 1024 + 12345, '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = char(random());
    const int out = ::open(m.path("big").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(out, 0) << strerror(errno);
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min<size_t>(bytes.size() - at, 100000);
        ASSERT_EQ(::write(out, bytes.data() + at, n), ssize_t(n));
        at += n;
    }
    ASSERT_EQ(::close(out), 0);
    EXPECT_TRUE(read_file(m.local("big")) == bytes);
    EXPECT_TRUE(read_file(m.path("big")) == bytes);
    EXPECT_EQ(shell("cmp -s " + m.path("big") + " " + m.local("big")), 0);
}

// A stream that answers nothing before the file's end: cat gets the whole
// file or fails, and never takes a short file for the whole one.
TEST(HdfsMountTest, AStreamThatAnswersNothingBeforeTheEndIsNeverAShortFile) {
    SdkControl control;
    HdfsMount m({"--attr_timeout=0"}, {control.env()});
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    std::string bytes(1024 * 1024, '\0');
    std::mt19937 random(11);
    for (char& c : bytes) c = char(random());
    struct Case {
        const char* name;
        const char* rules;
        bool must_succeed;  // one empty answer is read past; two in a row may fail the read
    } cases[] = {
        {"once", "count mrv_read 1 0 -\n", true},
        {"thrice", "count mrv_read 3 -1 -\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(m.local(c.name), bytes);
        control.arm(c.rules);
        const std::string out = control.sub(std::string(c.name) + ".out");
        const int status = shell("cat " + m.path(c.name) + " > " + out + " 2>/dev/null");
        const bool whole = read_file(out) == bytes;
        EXPECT_TRUE(status != 0 || whole) << "cat succeeded with " << read_file(out).size() << " bytes";
        if (c.must_succeed) {
            EXPECT_TRUE(status == 0 && whole) << status;
        }
    }
}

// A write that the SDK answers with a negative count and no error code:
// dd fails with EIO (the count is no error number of its own) and the log
// says what the SDK answered; the next write goes through.
TEST(HdfsMountTest, AWriteAnsweredWithANegativeCountIsAnIOError) {
    TempDir control_dir;
    const std::string control = control_dir.sub("control");
    HdfsMount m({"--attr_timeout=0"}, {"MORVASDK_CONTROL=" + control});
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    write_file(control, "count mrv_write 1 -3 -\n");
    const std::string err = control_dir.sub("dd.err");
    EXPECT_NE(shell("dd if=/dev/zero of=" + m.path("f") + " bs=4096 count=1 2>" + err), 0);
    const std::string said = shell_output("cat " + err);
    EXPECT_NE(said.find("Input/output error"), std::string::npos) << said;
    EXPECT_NE(m.mount().log().find("HDFS stream write of 4096 bytes answered count -3 without an error code"),
              std::string::npos)
        << m.mount().log();
    EXPECT_EQ(shell("dd if=/dev/zero of=" + m.path("f") + " bs=4096 count=1 2>/dev/null"), 0);
    EXPECT_EQ(read_file(m.local("f")), std::string(4096, '\0'));
}

// An entry the SDK lists with an empty name (its path is the directory's
// own) is no name a directory can hold: it is left out, not shown as the
// directory inside itself.
TEST(HdfsMountTest, EntriesWithoutANameAreLeftOut) {
    SdkControl control;
    HdfsMount m({"--attr_timeout=0"}, {control.env()});
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    ASSERT_EQ(::mkdir(m.local("sub").c_str(), 0755), 0);
    write_file(m.local("sub/f"), "x");
    control.arm("entry mrv_listDir 100 empty /sub\n");
    EXPECT_EQ(shell_output("ls -A " + m.path("sub")), "f\n");
    const std::string listing = shell_output("ls -l " + m.path("sub") + " 2>&1");
    EXPECT_EQ(listing.find('?'), std::string::npos) << listing;
    EXPECT_EQ(line_ending_with(listing, " sub"), "") << listing;
}

// A page that says more entries follow but names no next marker: a listing
// of the directory fails rather than ending there as if it were all.
TEST(HdfsMountTest, AListingCutShortWithoutANextMarkerFails) {
    SdkControl control;
    HdfsMount m({"--max_list_ret_count=100"}, {control.env()});
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    ASSERT_EQ(::mkdir(m.local("sub").c_str(), 0755), 0);
    constexpr int kFiles = 150;  // two pages
    for (int i = 0; i < kFiles; ++i) write_file(m.local("sub/f" + std::to_string(i)), "x");
    control.arm("truncate mrv_listDir 100 - /sub\n");
    EXPECT_NE(shell("ls " + m.path("sub") + " > /dev/null 2>&1"), 0);
    control.arm("");
    EXPECT_EQ(shell_output("ls " + m.path("sub") + " | wc -l"), std::to_string(kFiles) + "\n");
    EXPECT_NE(m.mount().log().find("is truncated but names no next marker"), std::string::npos);
}

TEST(HdfsMountTest, ModesOwnersAndTimesWithTheirPermissionRules) {
    HdfsMount m;
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    const std::string f = m.path("f");
    write_file(f, "data");

    // Root: the set-user-id bit is not kept; the file can be given away.
    ASSERT_EQ(::chmod(f.c_str(), 04751), 0);
    EXPECT_EQ(stat_of(f).st_mode, mode_t(S_IFREG | 0751));
    EXPECT_EQ(stat_of(m.local("f")).st_mode & 07777, 0751u);
    ASSERT_EQ(::chown(f.c_str(), kDaemon, kDaemon), 0);
    EXPECT_EQ(stat_of(f).st_uid, kDaemon);

    struct Case {
        const char* what;
        uid_t uid;
        gid_t gid;
        std::function<int()> call;
        int want_errno;
    };
    const timespec explicit_times[2] = {{1000, 0}, {2000, 0}};
    const Case cases[] = {
        {"chmod by another user", kBin, kBin, [&] { return errno_of(::chmod(f.c_str(), 0777)); }, EPERM},
        {"chown by another user", kBin, kBin, [&] { return errno_of(::chown(f.c_str(), kBin, -1)); }, EPERM},
        {"chown away by the owner", kDaemon, kDaemon, [&] { return errno_of(::chown(f.c_str(), kBin, -1)); },
         EPERM},
        {"chgrp to another group by the owner", kDaemon, kDaemon,
         [&] { return errno_of(::chown(f.c_str(), -1, kBin)); }, EPERM},
        {"explicit times by another user", kBin, kBin,
         [&] { return errno_of(::utimensat(AT_FDCWD, f.c_str(), explicit_times, 0)); }, EPERM},
        {"touch by another user without write permission", kBin, kBin,
         [&] { return errno_of(::utimensat(AT_FDCWD, f.c_str(), nullptr, 0)); }, EACCES},
        {"chgrp to the group the owner runs with", kDaemon, kSys,
         [&] { return errno_of(::chown(f.c_str(), -1, kSys)); }, 0},
        {"chmod by the owner", kDaemon, kDaemon, [&] { return errno_of(::chmod(f.c_str(), 0640)); }, 0},
        {"explicit times by the owner", kDaemon, kDaemon,
         [&] { return errno_of(::utimensat(AT_FDCWD, f.c_str(), explicit_times, 0)); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(as_user(c.uid, c.gid, c.call), c.want_errno);
    }
    const struct stat st = stat_of(f);
    EXPECT_EQ(st.st_uid, kDaemon);
    EXPECT_EQ(st.st_gid, kSys);
    EXPECT_EQ(st.st_mode, mode_t(S_IFREG | 0640));
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    EXPECT_EQ(stat_of(m.local("f")).st_mtim.tv_sec, 2000);
    EXPECT_EQ(read_file(m.local("f")), "data");
}

TEST(HdfsMountTest, SizesLocksExtendedAttributesAndLinks) {
    HdfsMount m;
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    const std::string f = m.path("f");

    // truncate down and up, through the open file and by path while it is open.
    const int fd = ::open(f.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ASSERT_EQ(::ftruncate(fd, 4), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(read_file(m.local("f")), "0123");
    ASSERT_EQ(::ftruncate(fd, 7), 0) << strerror(errno);
    EXPECT_EQ(read_file(m.local("f")), std::string("0123\0\0\0", 7));
    ASSERT_EQ(::pwrite(fd, "!", 1, 7), 1);
    ASSERT_EQ(shell("truncate -s 2 " + f), 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 2);
    ASSERT_EQ(shell("truncate -s 3 " + f), 0);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(read_file(m.local("f")), std::string("01\0", 3));
    EXPECT_EQ(read_file(f), std::string("01\0", 3));

    // flock -n from another process fails while this one holds the lock,
    // and works once the holder closed the file; a blocking lock is refused.
    const int holder = ::open(f.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << strerror(errno);
    EXPECT_EQ(shell("flock -n " + f + " true"), 1);
    EXPECT_EQ(::flock(holder, LOCK_EX), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    ASSERT_EQ(::close(holder), 0);
    EXPECT_EQ(shell("flock -n " + f + " true"), 0);

    // Extended attributes through the usual tools.
    ASSERT_TRUE(zelfs::testing::program_installed("setfattr"));
    ASSERT_EQ(shell("setfattr -n user.colour -v blue " + f), 0);
    EXPECT_EQ(shell_output("getfattr --absolute-names --only-values -n user.colour " + f), "blue");
    char names[256];
    EXPECT_EQ(::listxattr(f.c_str(), names, sizeof(names)), ssize_t(sizeof("user.colour")));
    ASSERT_EQ(shell("setfattr -x user.colour " + f), 0);
    EXPECT_EQ(::getxattr(f.c_str(), "user.colour", names, sizeof(names)), -1);
    EXPECT_EQ(errno, ENODATA);

    // Symbolic links keep their relative target and resolve in the mount.
    ASSERT_EQ(::mkdir(m.path("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m.path("a/b").c_str(), 0755), 0);
    write_file(m.path("c"), "target bytes");
    ASSERT_EQ(shell("ln -s ../../c " + m.path("a/b/l")), 0);
    EXPECT_EQ(shell_output("readlink " + m.path("a/b/l")), "../../c\n");
    EXPECT_EQ(read_file(m.path("a/b/l")), "target bytes");
    struct stat lst {};
    ASSERT_EQ(::lstat(m.path("a/b/l").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
}

// A size past what the store takes is too large a file, as on a
// random-write mount, by path and through an open file alike; the file
// keeps its size.
TEST(HdfsMountTest, ASizePastWhatTheStoreTakesIsTooLarge) {
    HdfsMount m;
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    const std::string f = m.path("f");
    write_file(f, "0123");
    constexpr off_t kHuge = 999'999'999'999'999;
    const int fd = ::open(f.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    const struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"truncate", [&] { return errno_of(::truncate(f.c_str(), kHuge)); }},
        {"ftruncate", [&] { return errno_of(::ftruncate(fd, kHuge)); }},
        {"fallocate", [&] { return errno_of(::fallocate(fd, 0, 0, kHuge)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), EFBIG);
        EXPECT_EQ(stat_of(f).st_size, 4);
        EXPECT_EQ(stat_of(m.local("f")).st_size, 4);
    }
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(read_file(f), "0123");
}

TEST(HdfsMountTest, OtherUsersGetNoFurtherThanTheModesShown) {
    // New files belong to their creator in the store too, so that daemon
    // keeps what it makes once the attributes are read again.
    HdfsMount m({"--attr_timeout=0", "--hdfs_set_owner_on_create=true"});
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    EXPECT_NE(mounts_line(m.mount().path()).find("default_permissions"), std::string::npos);
    // The root's secret in a 0700 directory, and a root-owned 0600 file
    // with an extended attribute in the 0755 root.
    const std::string priv = m.path("private");
    ASSERT_EQ(::mkdir(priv.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(priv.c_str(), 0700), 0);
    const std::string secret = m.path("private/s.txt");
    write_file(secret, "secret\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string kept = m.path("kept");
    write_file(kept, "root's");
    ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
    ASSERT_EQ(::setxattr(kept.c_str(), "user.tag", "v", 1, 0), 0) << strerror(errno);
    // A directory of daemon's own, where daemon works as usual.
    const std::string home = m.path("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), kDaemon, kDaemon), 0);

    // The root is the mount's and an owner is the same for every caller.
    for (const uid_t who : {uid_t(0), kNobody, kDaemon}) {
        EXPECT_EQ(as_user(who, who, [&] {
                      const struct stat root = stat_of(m.path(""));
                      const struct stat file = stat_of(kept);
                      return root.st_uid == 0 && root.st_gid == 0 && file.st_uid == 0 ? 0 : 1;
                  }),
                  0)
            << who;
    }
    EXPECT_EQ(shell("runuser -u nobody -- cat " + secret + " >/dev/null 2>&1"), 1);

    const std::string made = home + "/f";
    struct Case {
        const char* what;
        uid_t uid;
        std::function<int()> call;
        int want_errno;
    };
    const Case cases[] = {
        {"read the secret", kNobody, [&] { return open_errno(secret, O_RDONLY); }, EACCES},
        {"overwrite the secret", kNobody, [&] { return open_errno(secret, O_WRONLY | O_TRUNC); }, EACCES},
        {"move it out", kNobody, [&] { return errno_of(::rename(secret.c_str(), m.path("stolen").c_str())); },
         EACCES},
        {"remove it", kNobody, [&] { return errno_of(::unlink(secret.c_str())); }, EACCES},
        {"list its directory", kNobody, [&] { return open_errno(priv, O_RDONLY | O_DIRECTORY); }, EACCES},
        {"mkdir in its directory", kNobody, [&] { return errno_of(::mkdir((priv + "/d").c_str(), 0777)); },
         EACCES},
        {"create in the root", kNobody, [&] { return open_errno(m.path("new"), O_WRONLY | O_CREAT); }, EACCES},
        {"set a user attribute", kNobody,
         [&] { return errno_of(::setxattr(kept.c_str(), "user.x", "y", 1, 0)); }, EACCES},
        {"remove a user attribute", kNobody, [&] { return errno_of(::removexattr(kept.c_str(), "user.tag")); },
         EACCES},
        {"root reads the secret", 0, [&] { return read_file(secret) == "secret\n" ? 0 : EIO; }, 0},
        {"root overwrites a copy", 0, [&] { return open_errno(priv + "/copy", O_WRONLY | O_CREAT | O_TRUNC); }, 0},
        {"root sets a user attribute", 0, [&] { return errno_of(::setxattr(kept.c_str(), "user.x", "y", 1, 0)); },
         0},
        {"root removes it", 0, [&] { return errno_of(::removexattr(kept.c_str(), "user.x")); }, 0},
        {"the owner creates and writes", kDaemon, [&] { return create_errno(made, "mine"); }, 0},
        {"the owner reads", kDaemon, [&] { return read_file(made) == "mine" ? 0 : EIO; }, 0},
        {"the owner makes a directory", kDaemon, [&] { return errno_of(::mkdir((home + "/sub").c_str(), 0700)); },
         0},
        {"the owner moves a file", kDaemon,
         [&] { return errno_of(::rename(made.c_str(), (home + "/sub/g").c_str())); }, 0},
        {"the owner sets a user attribute", kDaemon,
         [&] { return errno_of(::setxattr((home + "/sub/g").c_str(), "user.x", "y", 1, 0)); }, 0},
        {"the owner removes it", kDaemon,
         [&] { return errno_of(::removexattr((home + "/sub/g").c_str(), "user.x")); }, 0},
        {"another user reads the owner's file", kNobody,
         [&] { return open_errno(home + "/sub/g", O_RDONLY); }, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(as_user(c.uid, c.uid, c.call), c.want_errno);
    }

    // Nothing of the refused calls reached the store.
    EXPECT_EQ(read_file(m.local("private/s.txt")), "secret\n");
    EXPECT_EQ(read_file(secret), "secret\n");
    EXPECT_EQ(::access(m.local("private/copy").c_str(), F_OK), 0);
    for (const char* gone : {"stolen", "new", "private/d"}) EXPECT_NE(::access(m.local(gone).c_str(), F_OK), 0) << gone;
    char value[8];
    EXPECT_EQ(::getxattr(kept.c_str(), "user.tag", value, sizeof(value)), 1);
    EXPECT_EQ(::getxattr(kept.c_str(), "user.x", value, sizeof(value)), -1);
    EXPECT_EQ(read_file(m.local("home/sub/g")), "mine");
}

// close(2) is where a program learns whether its writes landed: a stream
// whose close fails fails the close that flushes it, and a descriptor that
// goes on writing after another one's flush still writes where it stands.
TEST(HdfsMountTest, ACloseTellsWhetherTheWritesLanded) {
    SdkControl control;
    HdfsMount m({"--attr_timeout=0"}, {control.env()});
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    ASSERT_TRUE(program_installed("dd"));
    control.arm("fail mrv_close 1 1007 - injected close failure\n");
    EXPECT_NE(shell("dd if=/dev/zero of=" + m.path("failed") + " bs=4k count=2 2>/dev/null"), 0);

    const int fd = ::open(m.path("two").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, "ab", 2), 2);
    const int copy = ::dup(fd);
    ASSERT_EQ(::close(copy), 0) << strerror(errno);
    EXPECT_EQ(read_file(m.local("two")), "ab");
    ASSERT_EQ(::write(fd, "cd", 2), 2);
    ASSERT_EQ(::pwrite(fd, "B", 1, 1), 1);
    ASSERT_EQ(::close(fd), 0) << strerror(errno);
    EXPECT_EQ(read_file(m.local("two")), "aBcd");
    EXPECT_EQ(read_file(m.path("two")), "aBcd");
}

// A truncating open that writes nothing leaves an empty file, seen so at
// once, also while the mount keeps attributes for a while.
TEST(HdfsMountTest, ATruncatingOpenEmptiesTheFileAtOnce) {
    HdfsMount m(std::vector<std::string>{});
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    const std::string f = m.path("f");
    ASSERT_EQ(shell("echo 'hello world' > " + f), 0);
    EXPECT_EQ(stat_of(f).st_size, 12);
    ASSERT_EQ(shell(": > " + f), 0);
    EXPECT_EQ(stat_of(f).st_size, 0);
    EXPECT_EQ(shell("cat " + f + " > /dev/null"), 0);
    EXPECT_EQ(read_file(f), "");
    EXPECT_EQ(read_file(m.local("f")), "");
}

// lstat's size of a link is the length of what readlink gives back, made
// here or read from the store, in the link's own directory or below it;
// programs size their readlink buffer by it.
TEST(HdfsMountTest, ALinksSizeIsTheLengthOfItsTarget) {
    for (const char* timeout : {"--attr_timeout=0", "--attr_timeout=60"}) {
        SCOPED_TRACE(timeout);
        HdfsMount m({timeout});
        ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
        ASSERT_EQ(::mkdir(m.path("a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(m.path("a/b").c_str(), 0755), 0);
        write_file(m.path("c"), "c");
        const struct {
            const char* link;
            const char* target;
        } cases[] = {
            {"a/up", ".."}, {"a/b/l", "../../c"}, {"a/b/side", "../x"}, {"a/down", "b/l"}, {"top", "a/b/l"},
        };
        for (const auto& c : cases) ASSERT_EQ(::symlink(c.target, m.path(c.link).c_str()), 0) << c.link;
        const auto check = [&](const char* when) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(when) + " " + c.link);
                char buf[256];
                const ssize_t n = ::readlink(m.path(c.link).c_str(), buf, sizeof(buf));
                ASSERT_GT(n, 0) << strerror(errno);
                EXPECT_EQ(std::string(buf, size_t(n)), c.target);
                struct stat st {};
                ASSERT_EQ(::lstat(m.path(c.link).c_str(), &st), 0);
                EXPECT_EQ(st.st_size, n);
            }
        };
        check("made");
        // Listed: the listing's sizes stand for the links too.
        ASSERT_EQ(shell("ls -lR " + m.path("") + " > /dev/null"), 0);
        check("listed");
    }
}

// Only files, directories and links are stored: other special files are
// refused as unsupported. A file removed while open leaves the store at
// once, and its open descriptor can no longer read or stat it.
TEST(HdfsMountTest, SpecialFilesAndAFileRemovedWhileOpen) {
    HdfsMount m({"--attr_timeout=0"});
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    EXPECT_EQ(errno_of(::mkfifo(m.path("fifo").c_str(), 0644)), EOPNOTSUPP);
    EXPECT_EQ(errno_of(::mknod(m.path("sock").c_str(), S_IFSOCK | 0644, 0)), EOPNOTSUPP);
    EXPECT_EQ(errno_of(::mknod(m.path("plain").c_str(), S_IFREG | 0644, 0)), 0);
    EXPECT_EQ(read_file(m.local("plain")), "");

    write_file(m.path("open"), "kept bytes");
    const int fd = ::open(m.path("open").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::unlink(m.path("open").c_str()), 0);
    EXPECT_NE(::access(m.local("open").c_str(), F_OK), 0);
    char buf[16];
    EXPECT_EQ(::pread(fd, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(errno, ESTALE);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), -1);
    EXPECT_EQ(errno, ESTALE);
    ::close(fd);
}

TEST(HdfsMountTest, ExplicitlyTurnedOffKernelChecksStayOff) {
    HdfsMount m({"--attr_timeout=0", "--default_permissions=false"});
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    const std::string line = mounts_line(m.mount().path());
    EXPECT_NE(line.find("allow_other"), std::string::npos) << line;
    EXPECT_EQ(line.find("default_permissions"), std::string::npos) << line;
}

}  // namespace
