// Calls that name a symbolic link itself on a mount of an HDFS endpoint
// (lchown, utimensat with AT_SYMLINK_NOFOLLOW, the l*xattr calls), by hand
// and from the programs that restore trees as root: they never reach what
// the link points to, and they work on a link that points nowhere.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "tests/front/hdfs_mount.h"
#include "tests/support/outside_program.h"

namespace {

using namespace zelfs::testing;

constexpr time_t kOld = 978307200;  // 2001-01-01

// What a link's target must keep: owner, times (through the mount and in
// the store's backing file) and its one extended attribute.
struct Target {
    uid_t uid;
    gid_t gid;
    timespec mtime;
    timespec stored_mtime;
    std::string attribute;
};

Target target_of(const HdfsMount& m, const std::string& rel) {
    const struct stat st = stat_of(m.path(rel));
    char value[64];
    const ssize_t n = ::getxattr(m.path(rel).c_str(), "trusted.keep", value, sizeof(value));
    return {st.st_uid, st.st_gid, st.st_mtim, stat_of(m.local(rel)).st_mtim,
            n < 0 ? "" : std::string(value, size_t(n))};
}

void expect_same(const Target& was, const Target& now) {
    EXPECT_EQ(now.uid, was.uid);
    EXPECT_EQ(now.gid, was.gid);
    EXPECT_EQ(now.mtime.tv_sec, was.mtime.tv_sec);
    EXPECT_EQ(now.mtime.tv_nsec, was.mtime.tv_nsec);
    EXPECT_EQ(now.stored_mtime.tv_sec, was.stored_mtime.tv_sec);
    EXPECT_EQ(now.attribute, was.attribute);
}

TEST(HdfsLinkAttrsMountTest, ACallThatNamesALinkLeavesItsTargetAlone) {
    HdfsMount m;
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    write_file(m.path("T"), "x");
    ASSERT_EQ(::symlink("T", m.path("L").c_str()), 0);
    ASSERT_EQ(::symlink("missing", m.path("D").c_str()), 0);

    const timespec old_times[2] = {{kOld, 0}, {kOld, 0}};
    const timespec now_times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    struct Case {
        const char* what;
        std::function<int(const std::string&)> call;
        int want_errno;
    };
    const Case cases[] = {
        // chown -h, touch -h: accepted, and the link is as the store keeps it.
        {"lchown", [](const std::string& l) { return errno_of(::lchown(l.c_str(), kDaemon, kDaemon)); }, 0},
        {"utimensat, explicit times",
         [&](const std::string& l) {
             return errno_of(::utimensat(AT_FDCWD, l.c_str(), old_times, AT_SYMLINK_NOFOLLOW));
         },
         0},
        {"utimensat, now",
         [&](const std::string& l) {
             return errno_of(::utimensat(AT_FDCWD, l.c_str(), now_times, AT_SYMLINK_NOFOLLOW));
         },
         0},
        // A link has no extended attributes and takes none.
        {"lsetxattr",
         [](const std::string& l) { return errno_of(::lsetxattr(l.c_str(), "trusted.keep", "w", 1, 0)); },
         EOPNOTSUPP},
        {"lremovexattr",
         [](const std::string& l) { return errno_of(::lremovexattr(l.c_str(), "trusted.keep")); }, ENODATA},
        {"lgetxattr",
         [](const std::string& l) {
             char value[8];
             return ::lgetxattr(l.c_str(), "trusted.keep", value, sizeof(value)) < 0 ? errno : 0;
         },
         ENODATA},
        {"llistxattr",
         [](const std::string& l) {
             char names[64];
             const ssize_t n = ::llistxattr(l.c_str(), names, sizeof(names));
             return n < 0 ? errno : n == 0 ? 0 : EEXIST;
         },
         0},
    };
    for (const char* link : {"L", "D"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " on " + link);
            // Each case starts from a target with its attribute in place.
            ASSERT_EQ(::setxattr(m.path("T").c_str(), "trusted.keep", "v", 1, 0), 0) << strerror(errno);
            const Target was = target_of(m, "T");
            struct stat link_was {};
            ASSERT_EQ(::lstat(m.path(link).c_str(), &link_was), 0);
            EXPECT_EQ(c.call(m.path(link)), c.want_errno);
            expect_same(was, target_of(m, "T"));
            struct stat link_now {};
            ASSERT_EQ(::lstat(m.path(link).c_str(), &link_now), 0);
            EXPECT_TRUE(S_ISLNK(link_now.st_mode));
            EXPECT_EQ(link_now.st_uid, link_was.st_uid);
        }
    }
    EXPECT_NE(::access(m.local("missing").c_str(), F_OK), 0);
}

// Restoring a tree as root sets each link's owner and times: a link that a
// user made to root's file must not hand that file over or date it, and a
// link that points nowhere is no error.
TEST(HdfsLinkAttrsMountTest, ProgramsRestoringLinksAsRootLeaveTheirTargetsAlone) {
    HdfsMount m;
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    TempDir source;
    const std::string src = source.sub("tree");
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("T", (src + "/L").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (src + "/D").c_str()), 0);
    const timespec old_times[2] = {{kOld, 0}, {kOld, 0}};
    for (const char* link : {"/L", "/D"}) {
        ASSERT_EQ(::lchown((src + link).c_str(), kDaemon, kDaemon), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, (src + link).c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
    }

    const struct {
        const char* program;
        const char* command;  // SRC and DST stand for the two trees
    } cases[] = {
        {"tar", "tar -C SRC -cf - . | tar -C DST -xpf -"},
        {"cp", "cp -a SRC/. DST/"},
        {"rsync", "rsync -a SRC/ DST/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(program_installed(c.program));
        const std::string dst = m.path(c.program);
        ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
        write_file(dst + "/T", "root's");
        ASSERT_EQ(::setxattr((dst + "/T").c_str(), "trusted.keep", "v", 1, 0), 0) << strerror(errno);
        const Target was = target_of(m, std::string(c.program) + "/T");
        std::string command = c.command;
        command.replace(command.find("SRC"), 3, src);
        command.replace(command.find("DST"), 3, dst);
        const std::string err = source.sub(std::string(c.program) + ".err");
        EXPECT_EQ(shell(command + " 2>" + err), 0) << read_file(err);
        expect_same(was, target_of(m, std::string(c.program) + "/T"));
        EXPECT_EQ(shell_output("readlink " + dst + "/L " + dst + "/D"), "T\nmissing\n");
    }
}

}  // namespace
