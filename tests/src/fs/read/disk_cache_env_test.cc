// The cache directory's environment: the directory, the attribute probe and
// the disk-cache executors that build it.
#include "src/fs/read/disk_cache_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/read/disk_cache_fixture.h"

namespace ZelFileSystem {
namespace {

using namespace ZelFileSystem::testing;

// Builds disk-cache environments over directories on a tmpfs and checks what init leaves on disk,
// in the log and in env. The init helper makes a new environment for an engine and returns its
// result; after a failure disk_cache_env() is null. mode_of looks at a path without following a
// link and gives 0 where nothing can be found, so a test can use it to show that a file was not
// made. Since a directory serves one environment at a time, an earlier one must be gone before the
// same directory is opened again.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

class DiskCacheEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test goes on without the
        // mount.
        if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    }
    int init(const std::string& dir, int32_t engine = kPsync) {
        // The assignment destroys the environment of an earlier call before the new one's init
        // runs, so the old one cannot still hold the directory.
        env = make_disk_cache_env(engine);
        return env->init(disk_cache_options(dir, engine));
    }

    // Members are destroyed from the last to the first: env goes while the logger, the mount and
    // the runtime still exist.
    RuntimeScope runtime;
    TmpfsMount tmpfs;
    CaptureLogOutput capture;
    testing::ScopedProgramLog scoped{&capture};
    std::unique_ptr<BGVCpuDiskCacheEnv> env;
};

TEST_F(DiskCacheEnvTest, ANewDirectoryIsPrivateAndTheProbeLeavesNoFile) {
    for (int32_t engine : {kPsync, kLibaio}) {
        // Neither "made0" nor the directories below it exist for psync, so init has to create the
        // whole path.
        const std::string dir = tmpfs / ("made" + std::to_string(engine) + "/below/cache");
        ASSERT_EQ(init(dir, engine), 0) << engine;
        ASSERT_NE(env->disk_cache_env(), nullptr);
        EXPECT_NE(env->disk_cache_env()->cached_fs(), nullptr);
        EXPECT_NE(env->disk_cache_env()->cached_fs()->get_pool(), nullptr);
        EXPECT_EQ(env->io_engine(), engine);
        EXPECT_EQ(mode_of(dir) & 07777, 0700u);
        EXPECT_TRUE(S_ISDIR(mode_of(dir + "/tmp")));
        EXPECT_EQ(mode_of(dir + "/tmp/.zelfs2_xattr_probe"), 0u);
        env.reset();
    }
}

TEST_F(DiskCacheEnvTest, AnExistingDirectoryAndAForeignProbeFileAreLeftAsTheyAre) {
    const std::string dir = tmpfs / "existing";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // mkdir applies the umask, so the mode is set again to make the later comparison with 0755
    // exact.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/tmp").c_str(), 0755), 0);
    write_file(dir + "/tmp/.zelfs2_xattr_probe", "someone's");
    write_file(dir + "/other", "kept");
    ASSERT_EQ(init(dir), 0);
    env.reset();
    EXPECT_EQ(mode_of(dir) & 07777, 0755u);
    // The tag is still there after the environment has ended: the probe used the file it found and
    // did not remove it.
    EXPECT_EQ(xattr_of(dir + "/tmp/.zelfs2_xattr_probe", DiskCacheEnv::kProbeXattr), "test/123_456");
    std::ifstream other(dir + "/other");
    std::string text;
    other >> text;
    EXPECT_EQ(text, "kept");
}

// A link planted as the probe file (to a file, or dangling) or as its
// directory is never followed: nothing is created or tagged outside.
TEST_F(DiskCacheEnvTest, APlantedLinkFailsTheProbeAndIsNotFollowed) {
    const std::string outside = tmpfs / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/victim", "v");
    struct Case {
        const char* link;    // relative to the cache directory
        const char* target;  // relative to `outside`
        const char* message;
    } cases[] = {
        {"tmp/.zelfs2_xattr_probe", "victim", "Failed to create xattr probe file /tmp/.zelfs2_xattr_probe under "},
        {"tmp/.zelfs2_xattr_probe", "made", "Failed to create xattr probe file /tmp/.zelfs2_xattr_probe under "},
        {"tmp", "", "Failed to mkdir "},
    };
    int i = 0;
    for (const Case& c : cases) {
        // count_lines searches everything captured so far. A directory of its own for each case,
        // such as "planted0", keeps the counts at one.
        const std::string dir = tmpfs / ("planted" + std::to_string(i++));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        // When "tmp" is to be the link itself, a directory of that name would make symlink fail.
        if (std::string(c.link) != "tmp") {
            ASSERT_EQ(::mkdir((dir + "/tmp").c_str(), 0755), 0);
        }
        ASSERT_EQ(::symlink((outside + "/" + c.target).c_str(), (dir + "/" + c.link).c_str()), 0);
        EXPECT_NE(init(dir), 0) << c.link;
        EXPECT_EQ(env->disk_cache_env(), nullptr);
        EXPECT_EQ(count_lines(capture, ALOG_ERROR, c.message + dir), 1u) << c.link;
        EXPECT_EQ(count_lines(capture, ALOG_ERROR, "Failed to probe xattr support, dir " + dir), 1u) << c.link;
        // The link is neither removed nor replaced by the failed probe.
        EXPECT_TRUE(S_ISLNK(mode_of(dir + "/" + c.link))) << c.link;
        env.reset();
    }
    EXPECT_EQ(xattr_of(outside + "/victim", DiskCacheEnv::kProbeXattr), "");
    // This file would exist if creating the probe file had gone through the dangling link. The
    // next line checks the same for the link in place of "tmp".
    EXPECT_EQ(mode_of(outside + "/made"), 0u);
    EXPECT_EQ(mode_of(outside + "/.zelfs2_xattr_probe"), 0u);
}

// Two mounts over one directory would evict each other's files.
TEST_F(DiskCacheEnvTest, ACacheDirectoryServesOneEnvironmentAtATime) {
    const std::string dir = tmpfs / "shared";
    ASSERT_EQ(init(dir), 0);
    // Moved out because init overwrites env; the first environment has to stay alive to hold the
    // directory.
    std::unique_ptr<BGVCpuDiskCacheEnv> first = std::move(env);
    for (int32_t engine : {kPsync, kLibaio}) {
        EXPECT_EQ(init(dir, engine), -1) << engine;
        EXPECT_EQ(env->disk_cache_env(), nullptr);
    }
    EXPECT_EQ(count_lines(capture, ALOG_ERROR, "Cache dir " + dir + " is used by another mount"), 2u);
    first.reset();
    // The directory was held by a psync environment, and once that is gone either engine may take
    // it.
    EXPECT_EQ(init(dir, kLibaio), 0);
    EXPECT_NE(env->disk_cache_env(), nullptr);
}

TEST_F(DiskCacheEnvTest, FailuresLeaveNoEnvironment) {
    // No executors.
    BGVCpuDiskCacheEnv empty;
    EXPECT_EQ(empty.init(disk_cache_options(tmpfs / "none", kPsync)), -1);
    EXPECT_EQ(empty.disk_cache_env(), nullptr);
    // Without executors init fails before it makes the directory.
    EXPECT_EQ(mode_of(tmpfs / "none"), 0u);

    // The directory cannot be made: a file is in the way.
    write_file(tmpfs / "file", "x");
    EXPECT_EQ(init(tmpfs / "file/cache"), -1);
    EXPECT_EQ(env->disk_cache_env(), nullptr);
    // "/" binds tighter than "+", so the path is joined first and then put into the message.
    EXPECT_EQ(count_lines(capture, ALOG_ERROR, "Failed to create cache dir " + tmpfs / "file/cache" + ", error "), 1u);
}

// Without the right to set trusted attributes (an unprivileged user) the
// probe fails with its lines. Runs in a child that gives up root.
TEST_F(DiskCacheEnvTest, WithoutTheRightToSetTrustedAttributesTheProbeFails) {
    const std::string dir = tmpfs / "unprivileged";
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(tmpfs.path().c_str(), 0755), 0);
    // The child may only pass through the directories above the mount.
    const std::string parent = tmpfs.path().substr(0, tmpfs.path().rfind('/'));
    ASSERT_EQ(::chmod(parent.c_str(), 0711), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The forked thread is still the test's runtime vCPU.
        int ok = setgid(65534) == 0 && setuid(65534) == 0;
        {
            // The inner scope ends before _exit, which runs no destructors, so the environment and
            // the loggers are still taken down in order.
            CaptureLogOutput child_capture;
            ScopedLogger child_scoped{*zelfs_logger_ptr, &child_capture, ALOG_DEBUG};
            DiskCacheEnv env(disk_cache_options(dir, kPsync));
            // The checks are chained with &&, so init is not tried if root could not be given up.
            ok = ok && env.init() == -1 && env.cached_fs() == nullptr && env.local_xattr_fs() == nullptr;
            ok = ok && count_lines(child_capture, ALOG_ERROR,
                                   "Failed to setxattr for /tmp/.zelfs2_xattr_probe under " + dir) == 1;
            ok = ok && count_lines(child_capture, ALOG_ERROR, "Failed to probe xattr support, dir " + dir) == 1;
        }
        // _exit keeps the child from running the parent's exit handlers and the fixture's
        // teardown, which belong to the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The probe file is gone although the probe failed after creating it.
    EXPECT_EQ(mode_of(dir + "/tmp/.zelfs2_xattr_probe"), 0u);
}

}  // namespace
}  // namespace ZelFileSystem
