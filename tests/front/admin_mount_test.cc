// The admin socket of a real mount, through the real `zelfs2 stats` client:
// metrics switched on and shown, unknown commands refused, other users kept
// out, and the socket gone once the mount ends.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "keltan/executor.h"
#include "metrics/stats_client.h"
#include "metrics/uds_server.h"
#include "tests/front/waiting_credential_command.h"
#include "tests/front/zelsim_mount.h"

namespace {

using zelfs::testing::mount_zelsim_args;
using zelfs::testing::wait_until;
using zelfs::testing::Zelsim;
using zelfs::testing::ZelsimMount;

// Whether a process of user `uid` can connect to the socket at `path`.
bool can_connect_as(uid_t uid, const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether a process of user `uid` can open the FUSE device.
bool can_open_fuse_device_as(uid_t uid) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        _exit(::access("/dev/fuse", R_OK | W_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AdminMountTest, StatsClientTalksToTheMountOthersCannotAndTheSocketEndsWithIt) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    ZelsimMount mount(zelsim);
    ASSERT_EQ(mount.start().status, 0) << mount.start().err;
    const pid_t pid = mount.daemon_pid();
    ASSERT_GT(pid, 0);
    const std::string path = ZelFileSystem::Admin::generate_uds_path_from_pid(pid);
    ASSERT_TRUE(contains(mount.log(), "Start uds server: " + path)) << mount.log();

    // Nothing read or written yet: said so, not an empty line.
    const auto none = run_zelfs({"stats", "show", "-p", std::to_string(pid)});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "No metrics in the last 1 s\n");
    // Another user is told why the mount does not answer.
    const auto other = run_zelfs({"stats", "show", "-p", std::to_string(pid)}, {}, "", nullptr, "nobody");
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "Failed to connect to " + path + ": permission denied: only root and the mount's owner\n");
    EXPECT_EQ(other.out, "");

    const auto set = run_zelfs({"stats", "set", "-p", std::to_string(pid), "-f", "all"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Enabled all metrics.\n");

    // Requests through the mount are counted once every type is on.
    struct stat st;
    ASSERT_EQ(::stat(mount.path().c_str(), &st), 0);
    std::string shown;
    EXPECT_TRUE(wait_until(
        [&] {
            ::stat(mount.path("missing").c_str(), &st);
            shown = run_zelfs({"stats", "show", "-p", std::to_string(pid), "-i", "60"}).out;
            return contains(shown, "Metrics: \n");
        },
        30))
        << shown;

    std::string reply;
    keltan::Executor client;
    ASSERT_EQ(client.perform([&] { return ZelFileSystem::Admin::send_uds_request(path, "reboot", "now", reply); }),
              0);
    EXPECT_EQ(reply, "Not supported for action \"reboot\" and param \"now\"");

    EXPECT_TRUE(can_connect_as(0, path));
    EXPECT_FALSE(can_connect_as(65534, path));

    ASSERT_TRUE(mount.unmount());
    EXPECT_TRUE(contains(mount.log(), "Destroy uds server"));
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    const auto after = run_zelfs({"stats", "show", "-p", std::to_string(pid)});
    EXPECT_EQ(after.status, 1);
}

// A mount stopped while it waits for its first credentials, before libfuse
// handles signals, removes the socket it has made already.
TEST(AdminMountTest, AMountStoppedInItsStartLeavesNoSocket) {
    zelfs::testing::WaitingCredentialCommand command;
    TempDir dir;
    const std::string mnt = dir.sub("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    const pid_t starter = spawn_zelfs({"mount", mnt, "--zel_endpoint=http://127.0.0.1:1", "--zel_bucket=b",
                                       "--log_dir=" + dir.sub("log"), "--credential_process=" + command.path()},
                                      {}, "", dir.sub("out"), dir.sub("err"));
    const pid_t mount = command.wait_for_mount();
    const std::string path = ZelFileSystem::Admin::generate_uds_path_from_pid(mount);
    const bool made = mount > 0 && ::access(path.c_str(), F_OK) == 0;
    if (mount > 0) ::kill(mount, SIGTERM);
    const bool ended = mount > 0 && wait_until([&] { return zelfs::testing::process_ended(mount); });
    command.release();
    EXPECT_NE(wait_zelfs(starter), 0);
    ASSERT_TRUE(made) << read_file(dir.sub("err"));
    EXPECT_TRUE(ended);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// A user other than root: the admin socket's directory is root's, which
// the mount says and goes on without; allow_other, on by default, needs
// user_allow_other in /etc/fuse.conf, which a failed mount says when the user
// may open the FUSE device at all.
TEST(AdminMountTest, AMountByAnotherUserSaysWhatItLacks) {
    constexpr uid_t kNobody = 65534;
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string mnt = dir.sub("mnt"), log = dir.sub("log");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(::chown(mnt.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::mkdir(log.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(log.c_str(), 01777), 0);
    // As a mount of root's leaves it.
    ::mkdir(ZelFileSystem::Admin::kUdsDir, 0755);
    std::vector<std::string> args{"mount", mnt, "--log_dir=" + log};
    for (const auto& a : zelfs::testing::zelsim_store_args(zelsim)) args.push_back(a);
    const auto run = run_zelfs(args, zelfs::testing::mount_key_env(), "", nullptr, "nobody");
    const std::string text = read_file(log + "/nobody/zelfs2.log");
    const bool mounted = !zelfs::testing::mounts_line(mnt).empty();
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
    const size_t at = text.find("|pid=");
    const pid_t daemon = at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(text.c_str() + at + 5));
    EXPECT_TRUE(daemon <= 0 || wait_until([&] { return zelfs::testing::process_ended(daemon); }));

    EXPECT_TRUE(contains(text, "|WARN |")) << text;
    EXPECT_TRUE(contains(text, "|Failed to bind Unix Domain Socket /run/zelfs2/zelfs2_uds_" + std::to_string(daemon) +
                                   ".sock: Permission denied; its directory /run/zelfs2 is root's: a mount by another "
                                   "user has none (--enable_admin_server=false leaves it out)\n"))
        << text;
    // Not what stopped it: the console leads with the error that did.
    EXPECT_FALSE(contains(run.err, "Unix Domain Socket")) << run.err;
    if (mounted) return;
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(run.err.starts_with("ERROR: fuse_session_mount failed with error: ")) << run.err;
    const bool device_open = can_open_fuse_device_as(kNobody);
    const bool granted = contains("\n" + read_file("/etc/fuse.conf"), "\nuser_allow_other");
    EXPECT_EQ(contains(run.err, "; allow_other (on by default) needs user_allow_other in /etc/fuse.conf when another "
                                "user than root mounts, or --allow_other=false\n"),
              device_open && !granted)
        << run.err;
}

TEST(AdminMountTest, SwitchedOffTheMountHasNoSocket) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    ZelsimMount mount(zelsim, {"--enable_admin_server=false"});
    ASSERT_EQ(mount.start().status, 0) << mount.start().err;
    const std::string path = ZelFileSystem::Admin::generate_uds_path_from_pid(mount.daemon_pid());
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(contains(mount.log(), "uds server"));
    EXPECT_TRUE(mount.unmount());
}

}  // namespace
