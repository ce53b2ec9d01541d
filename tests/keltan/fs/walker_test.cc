#include "keltan/fs/walker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "keltan/fs/localfs.h"
#include "tests/keltan/fs/temp_dir.h"

namespace {

using keltan::fs::IFileSystem;
using keltan::fs::Walker;

std::vector<std::string> walk(IFileSystem* fs, const std::string& root) {
    std::vector<std::string> paths;
    for (std::string_view path : Enumerable<Walker>(new Walker(fs, root))) paths.emplace_back(path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

class WalkerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<IFileSystem> fs{new_localfs_adaptor(nullptr, keltan::fs::ioengine_psync)};

    void mkdir(const std::string& name, mode_t mode = 0755) {
        ASSERT_EQ(::mkdir((dir / name).c_str(), mode), 0) << name;
        ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0) << name;
    }
    void touch(const std::string& name) { ASSERT_EQ(::close(::creat((dir / name).c_str(), 0644)), 0) << name; }
};

TEST_F(WalkerTest, EmptyMissingAndNullRootsYieldNothing) {
    mkdir("empty");
    EXPECT_TRUE(walk(fs.get(), dir / "empty").empty());
    EXPECT_TRUE(walk(fs.get(), dir / "missing").empty());
    EXPECT_TRUE(walk(nullptr, dir / "empty").empty());
    EXPECT_TRUE(walk(fs.get(), "").empty());
}

TEST_F(WalkerTest, YieldsEachFileOnceWithOrWithoutTrailingSlash) {
    mkdir("r");
    mkdir("r/d");
    touch("r/d/f");
    std::vector<std::string> expected = {dir / "r/d/f"};
    EXPECT_EQ(walk(fs.get(), dir / "r"), expected);
    EXPECT_EQ(walk(fs.get(), dir / "r/"), expected);
}

TEST_F(WalkerTest, NestedTreeWithLinksAndAnUnreadableDirectory) {
    // The walk runs as an unprivileged user, so the closed directory really
    // cannot be opened; the temporary directory must let that user in.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    mkdir("r");
    mkdir("r/a");
    mkdir("r/a/b");
    mkdir("r/a/b/c");
    mkdir("r/empty");
    mkdir("r/closed", 0700);
    touch("r/top");
    touch("r/a/f1");
    touch("r/a/b/f2");
    touch("r/a/b/c/f3");
    touch("r/closed/secret");
    ASSERT_EQ(::symlink("../f1", (dir / "r/a/b/link").c_str()), 0);
    ASSERT_EQ(::symlink("a", (dir / "r/dirlink").c_str()), 0);  // to a directory: not followed

    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        std::string out;
        for (const auto& p : walk(fs.get(), dir / "r")) out += p + "\n";
        _exit(::write(pipefd[1], out.data(), out.size()) == ssize_t(out.size()) ? 0 : 3);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof(buf))) > 0;) got.append(buf, n);
    ::close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop to uid 65534";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::string expected;
    for (const char* p : {"r/a/b/c/f3", "r/a/b/f2", "r/a/b/link", "r/a/f1", "r/dirlink", "r/top"})
        expected += dir / p + "\n";
    EXPECT_EQ(got, expected);
    // With the rights to open it, the closed directory's file is found too.
    EXPECT_EQ(walk(fs.get(), dir / "r").size(), 7u);
}

// Directories of 255-character names nested deeper than a 4094-character path
// can show: the walk skips what it cannot name, yields the rest and ends.
TEST_F(WalkerTest, EntriesBeyondTheLongestPathAreSkipped) {
    mkdir("r");
    touch("r/shallow");
    std::string name(255, 'n');
    int fd = ::open((dir / "r").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<int> fds = {fd};
    size_t len = (dir / "r").size();
    while (len < 4200) {
        ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0755), 0);
        int sub = ::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(sub, 0);
        fds.push_back(sub);
        len += 1 + name.size();
        if (len < 4000) {
            ASSERT_EQ(::close(::openat(sub, "f", O_CREAT | O_WRONLY, 0644)), 0);
        }
    }
    std::vector<std::string> got = walk(fs.get(), dir / "r");
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(std::count(got.begin(), got.end(), dir / "r/shallow"), 1);
    for (const auto& p : got) EXPECT_LE(p.size(), 4094u);
    // Files at depths that fit are all there: one per level below 4000 characters.
    size_t files = 0;
    for (size_t l = (dir / "r").size() + 256; l < 4000; l += 256) ++files;
    EXPECT_EQ(got.size(), files + 1);

    // Remove the deep chain from the bottom up; the temporary directory's own
    // clean-up cannot name it.
    for (size_t i = fds.size() - 1; i > 0; --i) {
        ::unlinkat(fds[i], "f", 0);
        ::close(fds[i]);
        ::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    ::close(fds[0]);
}

}  // namespace
