// Start-ups that must fail, each with its message and exit status, run
// through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/front/run_zelfs.h"

namespace {

const std::vector<std::string> kStore{"--zel_endpoint=http://127.0.0.1:1", "--zel_bucket=b"};

std::vector<std::string> with_store(std::vector<std::string> args) {
    args.insert(args.begin() + 1, kStore.begin(), kStore.end());
    return args;
}

}  // namespace

TEST(MountStartupFailure, MountPointAndDirectoryChecks) {
    TempDir dir;
    const std::string empty = dir.sub("empty"), full = dir.sub("full"), link = dir.sub("link");
    const std::string cache = dir.sub("cache");
    mkdir(empty.c_str(), 0755);
    mkdir(full.c_str(), 0755);
    mkdir(cache.c_str(), 0755);
    std::ofstream(full + "/f") << "x";
    std::ofstream(cache + "/f") << "x";
    symlink(empty.c_str(), link.c_str());
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string cwd = "";
    };
    const Case cases[] = {
        {{"mount", link}, "ERROR: MOUNTPOINT " + link + ": not a directory\n"},
        {{"mount", dir.sub("missing")}, "ERROR: MOUNTPOINT " + dir.sub("missing") + ": No such file or directory\n"},
        {{"mount"}, "ERROR: cannot normalize MOUNTPOINT: \n"},
        {{"mount", full}, "ERROR: MOUNTPOINT directory " + full + " is not empty.\n"},
        {{"mount", "full"}, "ERROR: MOUNTPOINT directory full is not empty.\n", dir.path()},
        {{"mount", empty, "--log_dir=logs"}, "ERROR: directory must be an absolute path: logs\n"},
        {{"mount", empty, "--log_dir=" + dir.sub("log"), "--disk_data_cache_dir=" + cache},
         "ERROR: disk cache directory " + cache + " is not empty\n"},
        {{"mount", empty, "--log_dir=" + empty + "/log"}, ""},
        {{"mount", "ignored", "--fuse_device_fd=99"}, "ERROR: invalid fuse_device_fd 99\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_zelfs(with_store(c.args), {}, c.cwd);
        EXPECT_EQ(run.status, 255) << c.args.back() << run.err;
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err) << c.args.back();
        }
        EXPECT_EQ(run.out, "");
    }
}

TEST(MountStartupFailure, NoKeysInTheForegroundAndTheBackground) {
    TempDir dir;
    const std::string mnt = dir.sub("mnt"), full = dir.sub("full"), log = dir.sub("log");
    mkdir(mnt.c_str(), 0755);
    mkdir(full.c_str(), 0755);
    std::ofstream(full + "/f") << "x";

    const auto fg = run_zelfs(with_store({"mount", mnt, "-f"}));
    EXPECT_EQ(fg.status, 234);
    EXPECT_NE(fg.err.find("empty credential, please set ak/sk, vro_role or credential_process"), std::string::npos)
        << fg.err;
    EXPECT_NE(fg.err.find("ERROR: failed to mount zelfs2, see more details in logs\n"), std::string::npos);

    // In the background the starting process exits with the daemon's status
    // byte; a non-empty mount point is taken with nonempty.
    const auto bg = run_zelfs(with_store({"mount", full, "--nonempty", "--log_dir=" + log}));
    EXPECT_EQ(bg.status, 1);
    EXPECT_EQ(bg.err, "ERROR: failed to mount zelfs2, see more details in log dir: " + log + "/root\n");
    EXPECT_EQ(bg.out, "");
    const std::string text = read_file(log + "/root/zelfs2.log");
    EXPECT_NE(text.find("empty credential"), std::string::npos) << text;
    EXPECT_NE(text.find("create_background_obj_stores failed, please check your zel config"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(stat((log + "/root").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(MountStartupFailure, ExistingLogDirectoryKeepsItsMode) {
    TempDir dir;
    const std::string mnt = dir.sub("mnt"), log = dir.sub("log");
    mkdir(mnt.c_str(), 0755);
    mkdir(log.c_str(), 0750);
    chmod(log.c_str(), 0750);
    // Someone else's link in place of the user's directory: no log file is
    // written through it.
    mkdir(dir.sub("elsewhere").c_str(), 0700);
    symlink(dir.sub("elsewhere").c_str(), (log + "/root").c_str());
    const auto run = run_zelfs(with_store({"mount", mnt, "--log_dir=" + log}));
    EXPECT_EQ(run.status, 1);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_NE(stat(dir.sub("elsewhere/zelfs2.log").c_str(), &st), 0);
}
