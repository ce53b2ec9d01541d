// Owners on a mount of an HDFS endpoint, seen by other local users: whose
// files the store's unowned files are, the sticky bit of shared directories,
// owners the store names that this machine does not know, and who owns what
// another user creates. Other users are real processes with changed ids, so
// the kernel's checks and the mount's own both apply.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/front/hdfs_mount.h"

namespace {

using namespace zelfs::testing;

// An id that names no local user or group.
constexpr uid_t kNoName = 65533;
// Names the stand-in records as owner and group that no local account has.
constexpr char kUnknownUser[] = "zelfs-no-such-user";
constexpr char kUnknownGroup[] = "zelfs-no-such-group";

int append(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return errno;
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) return errno;
    return errno_of(::close(fd));
}

struct Case {
    const char* what;
    uid_t uid;
    std::function<int()> call;
    int want_errno;
};

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(as_user(c.uid, c.uid, c.call), c.want_errno);
    }
}

// Sets the login uid of the calling thread, as a login session of that user
// would; what this thread forks inherits it. False where the kernel does not
// let this process change it (in a user namespace).
bool set_login_uid(uid_t uid) {
    const int fd = ::open("/proc/thread-self/loginuid", O_WRONLY);
    if (fd < 0) return false;
    const std::string text = std::to_string(uid);
    const bool done = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return done;
}

// Root mounts after `su` from nobody's session: the login name is nobody's,
// the effective user root. Files the store keeps no owner for are the
// effective user's, so nobody gets no further than with root's own files.
TEST(HdfsOwnersMountTest, TheStoreActsAsTheEffectiveUserNotTheLogin) {
    std::optional<HdfsMount> mount;
    bool changed = false;
    // Another thread, so that this one keeps its own login uid.
    std::thread([&] {
        changed = set_login_uid(kNobody);
        if (changed) mount.emplace();
    }).join();
    if (!changed) GTEST_SKIP() << "the kernel does not let this process set its login uid";
    const HdfsMount& m = *mount;
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    write_file(m.local("secret"), "root's\n", 0600);
    const std::string secret = m.path("secret");

    const struct stat st = stat_of(secret);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    expect_cases({
        {"read", kNobody, [&] { return open_errno(secret, O_RDONLY); }, EACCES},
        {"overwrite", kNobody, [&] { return open_errno(secret, O_WRONLY | O_TRUNC); }, EACCES},
        {"chmod", kNobody, [&] { return errno_of(::chmod(secret.c_str(), 0666)); }, EPERM},
    });
    EXPECT_EQ(read_file(m.local("secret")), "root's\n");
    EXPECT_EQ(stat_of(m.local("secret")).st_mode & 07777, 0600u);
}

// A directory everybody writes into keeps its sticky bit, and with it each
// user's files to that user; set-user-id and set-group-id bits are dropped.
TEST(HdfsOwnersMountTest, TheStickyBitKeepsSharedDirectoriesApart) {
    HdfsMount m;
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    const std::string shared = m.path("shared");
    make_dir(shared, 01777);
    EXPECT_EQ(stat_of(shared).st_mode, mode_t(S_IFDIR | 01777));
    EXPECT_EQ(stat_of(m.local("shared")).st_mode & 07777, 01777u);
    const std::string made = m.path("made");
    ASSERT_EQ(::mkdir(made.c_str(), 01700), 0);
    EXPECT_EQ(stat_of(made).st_mode, mode_t(S_IFDIR | 01700));
    EXPECT_EQ(stat_of(m.local("made")).st_mode & 07777, 01700u);
    ASSERT_EQ(::chmod(made.c_str(), 06711), 0);
    EXPECT_EQ(stat_of(made).st_mode, mode_t(S_IFDIR | 0711));

    // Anyone may write root's file, but in a sticky directory only its owner
    // removes or renames it.
    const std::string roots = shared + "/roots";
    write_file(roots, "root's\n", 0666);
    const std::string own = shared + "/own";
    expect_cases({
        {"remove another user's file", kNobody, [&] { return errno_of(::unlink(roots.c_str())); }, EPERM},
        {"rename another user's file", kNobody,
         [&] { return errno_of(::rename(roots.c_str(), (shared + "/taken").c_str())); }, EPERM},
        {"replace another user's file", kNobody,
         [&] {
             write_file(shared + "/mine", "mine");
             return errno_of(::rename((shared + "/mine").c_str(), roots.c_str()));
         },
         EPERM},
        {"write another user's file", kNobody, [&] { return append(roots, "more\n"); }, 0},
        {"remove one's own file", kNobody,
         [&] {
             write_file(own, "own");
             return errno_of(::unlink(own.c_str()));
         },
         0},
    });
    EXPECT_EQ(read_file(m.local("shared/roots")), "root's\nmore\n");
    EXPECT_EQ(::unlink(roots.c_str()), 0) << strerror(errno);
}

// The store names an owner and a group this machine has no account for: no
// local user is their owner, nobody included, and only root passes the
// owner's checks.
TEST(HdfsOwnersMountTest, OwnersWithoutALocalNameAreNoLocalUsers) {
    ASSERT_EQ(getpwnam(kUnknownUser), nullptr);
    ASSERT_EQ(getgrnam(kUnknownGroup), nullptr);
    SdkControl control;
    HdfsMount m({"--attr_timeout=0"}, {control.env()});
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    ASSERT_EQ(::mkdir(m.local("theirs").c_str(), 0755), 0);
    write_file(m.local("theirs/private"), "theirs\n", 0600);
    write_file(m.local("theirs/open"), "open\n", 0666);
    std::string rules;
    for (const char* entry : {"mrv_getFileStatus", "mrv_getFileLinkStatus", "mrv_listDir"}) {
        rules += std::string("owner ") + entry + " 1000000 " + kUnknownUser + " /theirs\n";
        rules += std::string("group ") + entry + " 1000000 " + kUnknownGroup + " /theirs\n";
    }
    control.arm(rules);

    const std::string priv = m.path("theirs/private");
    const std::string open = m.path("theirs/open");
    const timespec times[2] = {{1000, 0}, {2000, 0}};
    expect_cases({
        {"read a private file", kNobody, [&] { return open_errno(priv, O_RDONLY); }, EACCES},
        {"overwrite a private file", kNobody, [&] { return open_errno(priv, O_WRONLY); }, EACCES},
        {"chmod a private file", kNobody, [&] { return errno_of(::chmod(priv.c_str(), 0666)); }, EPERM},
        {"write a file open to all", kNobody, [&] { return append(open, "more\n"); }, 0},
        {"chmod a file open to all", kNobody, [&] { return errno_of(::chmod(open.c_str(), 0600)); }, EPERM},
        {"set its times", kNobody, [&] { return errno_of(::utimensat(AT_FDCWD, open.c_str(), times, 0)); }, EPERM},
        {"take it", kNobody, [&] { return errno_of(::chown(open.c_str(), kNobody, kNobody)); }, EPERM},
        {"root reads a private file", 0, [&] { return read_file(priv) == "theirs\n" ? 0 : EIO; }, 0},
        {"root chmods it", 0, [&] { return errno_of(::chmod(priv.c_str(), 0640)); }, 0},
    });
    EXPECT_EQ(read_file(m.local("theirs/open")), "open\nmore\n");
    EXPECT_EQ(stat_of(m.local("theirs/open")).st_mode & 07777, 0666u);
    EXPECT_EQ(stat_of(m.local("theirs/private")).st_mode & 07777, 0640u);
}

// A chown applies or fails: an id with no local name has no name to send
// to the store, whichever of the two the call changes.
TEST(HdfsOwnersMountTest, ChownToAnIdWithoutALocalNameFails) {
    ASSERT_EQ(getpwuid(kNoName), nullptr);
    ASSERT_EQ(getgrgid(kNoName), nullptr);
    HdfsMount m;
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    const std::string f = m.path("f");
    write_file(f, "x");
    const struct {
        const char* what;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"a named user and an unnamed group", kNobody, kNoName},
        {"an unnamed group alone", uid_t(-1), kNoName},
        {"an unnamed user alone", kNoName, gid_t(-1)},
        {"an unnamed user and a named group", kNoName, kSys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(::chown(f.c_str(), c.uid, c.gid), -1);
        EXPECT_EQ(errno, EINVAL);
        const struct stat st = stat_of(f);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    ASSERT_EQ(::chown(f.c_str(), kDaemon, kSys), 0) << strerror(errno);
    EXPECT_EQ(stat_of(f).st_uid, kDaemon);
    EXPECT_EQ(stat_of(f).st_gid, kSys);
}

// What another user creates is theirs, in the store too: they go on
// changing, writing and removing it after the attributes are read again. A
// link stays the mount's: the store would give its target away instead. A
// caller without a local name has no name the store could record.
TEST(HdfsOwnersMountTest, WhatAnotherUserCreatesIsTheirs) {
    HdfsMount m;
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    const std::string pub = m.path("pub");
    make_dir(pub, 0777);
    const std::string roots = m.path("roots");
    write_file(roots, "root's\n", 0600);
    const std::string f = pub + "/f";
    const std::string d = pub + "/d";
    const std::string l = pub + "/l";
    expect_cases({
        {"create a file", kNobody, [&] { return create_errno(f, "a"); }, 0},
        {"make a directory", kNobody, [&] { return errno_of(::mkdir(d.c_str(), 0755)); }, 0},
        {"make a link to root's file", kNobody, [&] { return errno_of(::symlink("../roots", l.c_str())); }, 0},
        {"create without a local name", kNoName, [&] { return open_errno(pub + "/unnamed", O_WRONLY | O_CREAT); },
         0},
    });
    for (const std::string& made : {f, d}) {
        const struct stat st = stat_of(made);
        EXPECT_EQ(st.st_uid, kNobody) << made;
        EXPECT_EQ(st.st_gid, kNobody) << made;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(l.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(stat_of(roots).st_uid, 0u);
    EXPECT_EQ(stat_of(pub + "/unnamed").st_uid, 0u);

    expect_cases({
        {"chmod one's file", kNobody, [&] { return errno_of(::chmod(f.c_str(), 0640)); }, 0},
        {"append to it", kNobody, [&] { return append(f, "b"); }, 0},
        {"chmod one's directory", kNobody, [&] { return errno_of(::chmod(d.c_str(), 0700)); }, 0},
        {"create in it", kNobody, [&] { return open_errno(d + "/in", O_WRONLY | O_CREAT); }, 0},
        {"read root's file through the link", kNobody, [&] { return open_errno(l, O_RDONLY); }, EACCES},
        {"another user writes the file", kDaemon, [&] { return append(f, "c"); }, EACCES},
    });
    EXPECT_EQ(read_file(m.local("pub/f")), "ab");
    EXPECT_EQ(stat_of(f).st_mode, mode_t(S_IFREG | 0640));
    expect_cases({
        {"remove one's file", kNobody, [&] { return errno_of(::unlink(f.c_str())); }, 0},
        {"remove one's directory", kNobody,
         [&] { return ::unlink((d + "/in").c_str()) != 0 ? errno : errno_of(::rmdir(d.c_str())); }, 0},
    });
}

}  // namespace
