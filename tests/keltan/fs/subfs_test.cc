/*
 * Tests a wrapper that puts a base directory in front of each path and passes the call on to a
 * local file system. The fixture makes "base" inside a temporary directory, so a path that escaped
 * would leave something beside it, and outcomes are checked with raw system calls on full paths.
 * Paths that climb above the base or grow too long when joined fail with EFAULT, whereas an
 * unusable base makes the factory return null with EINVAL.
 */
#include "keltan/fs/subfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "keltan/fs/localfs.h"
#include "tests/keltan/fs/temp_dir.h"

namespace {

using keltan::fs::IFile;
using keltan::fs::IFileSystem;
using keltan::fs::IFileSystemXAttr;

class SubFs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkdir((dir / "base").c_str(), 0755), 0); }
    std::unique_ptr<IFileSystem> subfs(const char* base) {
        // The local file system gets no root of its own, so it takes full paths and the wrapper's
        // base is the only prefix.
        IFileSystem* local = new_localfs_adaptor(nullptr, keltan::fs::ioengine_psync);
        IFileSystem* sub = keltan::fs::new_subfs(local, base, true);
        // Tests read errno after this helper returns null, so the delete must leave it as the
        // factory set it.
        if (!sub) delete local;  // a refused base leaves it with the caller
        return std::unique_ptr<IFileSystem>(sub);
    }
    bool exists(const std::string& name) { return ::access((dir / name).c_str(), F_OK) == 0; }

    TempDir dir;
};

TEST_F(SubFs, WithoutBasePathsPassUnchanged) {
    for (const char* base : {static_cast<const char*>(nullptr), ""}) {
        auto fs = subfs(base);
        ASSERT_NE(fs, nullptr);
        EXPECT_EQ(fs->mkdir((dir / "plain").c_str(), 0755), 0);
        EXPECT_TRUE(exists("plain"));
        // Clears the way for the second round, whose mkdir uses the same name.
        EXPECT_EQ(fs->rmdir((dir / "plain").c_str()), 0);
    }
}

TEST_F(SubFs, PathsResolveBelowTheBaseAndMayNotClimbAboveIt) {
    auto fs = subfs((dir / "base").c_str());
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->mkdir("/a", 0755), 0);
    EXPECT_TRUE(exists("base/a"));
    // Relies on "a" from the call above, since the system can resolve "a/.." only if "a" exists.
    EXPECT_EQ(fs->mkdir("a/../b", 0755), 0);
    EXPECT_TRUE(exists("base/b"));

    // Depth is followed step by step: "a/../../c" goes 1, 0, -1 and is refused, while "a/./../c"
    // goes 1, 1, 0, 1 and passes. The accepted rows use different names, so none fails because of
    // an earlier one.
    struct Case {
        const char* path;
        bool accepted;
    } cases[] = {{"../c", false},    {"a/../../c", false}, {"/..", false},
                 {"a/./../c", true}, {"./c2", true},       {"/a/../c3", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(fs->mkdir(c.path, 0755), c.accepted ? 0 : -1);
        if (!c.accepted) {
            EXPECT_EQ(errno, EFAULT);
        }
    }
    // This is "c" beside the base, where the refused paths would have landed; the accepted row
    // made "base/c".
    EXPECT_FALSE(exists("c"));
    EXPECT_EQ(fs->open("../x", O_CREAT | O_RDWR, 0644), nullptr);
    EXPECT_FALSE(exists("x"));
    // The second path is checked as well, and its refusal must leave the first in place.
    EXPECT_EQ(fs->rename("/a", "../a"), -1);
    EXPECT_TRUE(exists("base/a"));
}

TEST_F(SubFs, TwoPathOperationsJoinBothAndSymlinkTargetsStayAsGiven) {
    auto fs = subfs((dir / "base").c_str());
    // Only the file's existence matters, so the temporary owner frees the handle at once.
    std::unique_ptr<IFile>(fs->creat("/f", 0644));
    EXPECT_EQ(fs->rename("/f", "/g"), 0);
    EXPECT_TRUE(exists("base/g"));
    EXPECT_EQ(fs->link("/g", "/h"), 0);
    EXPECT_TRUE(exists("base/h"));
    // The target climbs, yet it is stored as plain text; only the link's own path is joined to the
    // base.
    EXPECT_EQ(fs->symlink("../x", "/link"), 0);
    // Zeroed because readlink adds no terminator, which the string comparison needs.
    char target[16] = {};
    EXPECT_EQ(::readlink((dir / "base/link").c_str(), target, sizeof(target)), 4);
    EXPECT_STREQ(target, "../x");
    EXPECT_EQ(fs->readlink("/link", target, sizeof(target)), 4);
}

TEST_F(SubFs, TooLongPathsAreRefused) {
    auto fs = subfs((dir / "base").c_str());
    // Joined with the base this comes to 4094 characters, the shortest length refused; dropping
    // one character gives 4093, which gets through to the system.
    std::string name(4094 - (dir / "base/").size(), 'n');
    EXPECT_EQ(fs->mkdir(name.c_str(), 0755), -1);
    EXPECT_EQ(errno, EFAULT);
    name.pop_back();
    // Joinable, though the kernel refuses a component this long.
    EXPECT_EQ(fs->mkdir(name.c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(SubFs, ABaseThatIsNoDirectoryIsRefused) {
    ::close(::creat((dir / "file").c_str(), 0644));
    EXPECT_EQ(subfs((dir / "file").c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(subfs((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // At 4096 characters the base itself is too long, which is reported like any other unusable
    // base.
    std::string too_long = "/" + std::string(4095, 'x');
    EXPECT_EQ(subfs(too_long.c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SubFs, ARefusedBaseLeavesTheWrappedFileSystemWithTheCaller) {
    std::unique_ptr<IFileSystem> local(new_localfs_adaptor(nullptr, keltan::fs::ioengine_psync));
    // Ownership is requested but passes only on success. Had the factory freed the file system
    // here, the stat below and the unique_ptr would both touch freed memory.
    EXPECT_EQ(keltan::fs::new_subfs(local.get(), (dir / "missing").c_str(), true), nullptr);
    EXPECT_EQ(errno, EINVAL);
    struct stat st;
    EXPECT_EQ(local->stat((dir / "base").c_str(), &st), 0);  // still alive, freed once by its owner
    // The local factory, asked for a root that is no directory, frees its own.
    EXPECT_EQ(new_localfs_adaptor((dir / "missing").c_str(), keltan::fs::ioengine_psync), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SubFs, KeepsTheAttributeInterfaceOfTheWrappedFileSystem) {
    auto fs = subfs((dir / "base").c_str());
    // Points into the object `fs` owns, so it is not freed separately.
    auto* xattr = dynamic_cast<IFileSystemXAttr*>(fs.get());
    ASSERT_NE(xattr, nullptr);
    std::unique_ptr<IFile>(fs->creat("/f", 0644));
    // Only a temporary directory without user attributes skips the test; other failures go on and
    // show in the next check.
    if (xattr->setxattr("/f", "user.k", "v", 1, 0) < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user xattrs";
    char value[4];
    EXPECT_EQ(::getxattr((dir / "base/f").c_str(), "user.k", value, sizeof(value)), 1);
    // Refused although it would lead back to the same file, because the first step already leaves
    // the base.
    EXPECT_EQ(xattr->getxattr("../base/f", "user.k", value, sizeof(value)), -1);
    EXPECT_EQ(errno, EFAULT);
}

}  // namespace
