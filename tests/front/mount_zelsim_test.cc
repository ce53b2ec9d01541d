// `zelfs2 mount` of a zelsim bucket through the real binary: the start-up
// outcome the user sees, the mounted root, the daemon's life and its
// signals, and what the process shows of its keys.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "tests/front/zelsim_mount.h"
#include "tests/support/file_bytes.h"

namespace {

using zelfs::testing::kMountKeyId;
using zelfs::testing::kMountSecret;
using zelfs::testing::mount_key_env;
using zelfs::testing::mount_zelsim_args;
using zelfs::testing::mounts_line;
using zelfs::testing::process_ended;
using zelfs::testing::wait_until;
using zelfs::testing::write_whole_file;
using zelfs::testing::Zelsim;
using zelfs::testing::ZelsimMount;

// A loopback port that was free a moment ago.
uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// The status line of GET path on 127.0.0.1:port, or empty.
std::string http_status_line(uint16_t port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[512];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0) reply.assign(buf, n);
        }
    }
    close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

std::set<std::string> list_names(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        }
        closedir(d);
    }
    return names;
}

std::string cmdline_of(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

TEST(MountZelsim, BackgroundMountServesTheBucketUntilUnmounted) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    const uint16_t metrics_port = free_port();
    // Keys given as flags: the daemon must still sign with them once they
    // are blanked from its arguments.
    ZelsimMount mount(zelsim,
                      {std::string("--zel_access_key_id=") + kMountKeyId, "--zel_access_key_secret", kMountSecret,
                       "--metrics_port=" + std::to_string(metrics_port)},
                      {});
    ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
    EXPECT_EQ(mount.start().out, "Mount zel://demo to " + mount.path() + " successfully\n");
    EXPECT_EQ(mount.start().err, "");

    const std::string line = mounts_line(mount.path());
    EXPECT_TRUE(line.starts_with("demo.zel.test:/ " + mount.path() + " fuse.zelfs2 ")) << line;
    EXPECT_TRUE(contains(line, "default_permissions")) << line;
    EXPECT_TRUE(contains(line, "allow_other")) << line;

    struct stat st;
    ASSERT_EQ(stat(mount.path().c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_ino, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, getuid());

    struct statvfs vfs;
    ASSERT_EQ(statvfs(mount.path().c_str(), &vfs), 0) << strerror(errno);
    EXPECT_EQ(vfs.f_bsize, 8192u);
    EXPECT_EQ(vfs.f_bavail, (1ull << 51) - 1);
    EXPECT_EQ(vfs.f_namemax, 255u);

    // A directory made through the mount is an object of the bucket and is listed.
    ASSERT_EQ(mkdir(mount.path("d").c_str(), 0755), 0) << strerror(errno);
    ASSERT_EQ(stat(mount.path("d").c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(list_names(mount.path()), std::set<std::string>{"d"});
    // A client retry under load may send the PUT twice; one is what matters.
    int dir_puts = 0;
    for (const auto& r : zelsim.requests()) {
        dir_puts += r.method == "PUT" && (r.target.ends_with("/d/") || r.target.ends_with("/d%2F"));
    }
    EXPECT_GE(dir_puts, 1) << mount.log();

    const pid_t daemon = mount.daemon_pid();
    ASSERT_GT(daemon, 0);
    const std::string cmdline = cmdline_of(daemon);
    EXPECT_TRUE(contains(cmdline, "--zel_access_key_secret ")) << cmdline;
    EXPECT_FALSE(contains(cmdline, kMountKeyId)) << cmdline;
    EXPECT_FALSE(contains(cmdline, kMountSecret)) << cmdline;

    EXPECT_TRUE(wait_until([&] { return http_status_line(metrics_port, "/metrics") == "HTTP/1.1 200 OK"; }))
        << http_status_line(metrics_port, "/metrics") << mount.log();

    const std::string log = mount.log();
    for (const char* text : {"[MountTiming] fs->init completed in ", "http server started",
                             "[MountTiming] fuse session setup and mount completed in ",
                             "[MountTiming] total mount time: "}) {
        EXPECT_TRUE(contains(log, text)) << text << "\n" << log;
    }
    EXPECT_FALSE(contains(log, kMountKeyId));
    EXPECT_FALSE(contains(log, kMountSecret));

    EXPECT_TRUE(mount.unmount()) << strerror(errno) << "\n" << mount.log();
    EXPECT_EQ(mounts_line(mount.path()), "");
    EXPECT_TRUE(process_ended(daemon)) << mount.log();
}

// A lazy unmount while a removed file is still open ends the daemon without
// that file's last release: the mount's end deletes its hidden object, so
// no later mount finds it. Default and random-write mounts.
TEST(MountZelsim, ALazyUnmountLeavesNoHiddenObjectOfAFileStillOpen) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    TempDir staging;
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {{"default", {}}, {"random-write", {"--temp_dir=" + staging.path()}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelsimMount mount(zelsim, c.args);
        ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
        ASSERT_TRUE(write_whole_file(mount.path("f"), "removed while open"));
        const int fd = open(mount.path("f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(unlink(mount.path("f").c_str()), 0) << strerror(errno);
        EXPECT_EQ(list_names(mount.path()).size(), 1u) << "the hidden entry";
        ASSERT_EQ(umount2(mount.path().c_str(), MNT_DETACH), 0) << strerror(errno);
        close(fd);
        const pid_t daemon = mount.daemon_pid();
        EXPECT_TRUE(wait_until([&] { return process_ended(daemon); })) << mount.log();

        ZelsimMount fresh(zelsim);
        ASSERT_EQ(fresh.start().status, 0) << fresh.start().err;
        EXPECT_EQ(list_names(fresh.path()), std::set<std::string>{}) << mount.log();
    }
}

// A failed start exits with 1, whatever the error (-EACCES taken as a byte,
// 243, would read as a death by a signal), and says why.
TEST(MountZelsim, InitFailureExitsWithOneAndSaysWhy) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int error;
        std::string reason;  // the start of the console's first line
        std::string code;    // the service's error code in it
    };
    const std::vector<Case> cases = {
        {"wrong secret", {}, {std::string("ZEL_ACCESS_KEY_ID=") + kMountKeyId, "ZEL_ACCESS_KEY_SECRET=wrong"}, -EACCES,
         "ERROR: Operation on [] failed! RequestId[", "Code[SignatureDoesNotMatch]"},
        {"unknown key id", {}, {"ZEL_ACCESS_KEY_ID=nobody", "ZEL_ACCESS_KEY_SECRET=wrong"}, -EACCES,
         "ERROR: Operation on [] failed! RequestId[", "Code[InvalidAccessKeyId]"},
        {"missing bucket", {"--zel_bucket=absent"}, mount_key_env(), -ENOENT, "ERROR: bucket absent not found\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelsimMount mount(zelsim, c.args, c.env);
        EXPECT_EQ(mount.start().status, 1);
        EXPECT_EQ(mount.start().out, "");
        // The error that ended the start-up, then where the log is.
        const std::string& err = mount.start().err;
        EXPECT_TRUE(err.starts_with(c.reason)) << err;
        EXPECT_TRUE(contains(err.substr(0, err.find('\n')), c.code)) << err;
        EXPECT_TRUE(err.ends_with("\nERROR: failed to mount zelfs2, see more details in log dir: " + mount.log_dir() +
                                  "\n"))
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        EXPECT_TRUE(contains(mount.log(), "Init ZelFileSystem failed with error " + std::to_string(c.error)));
        EXPECT_EQ(mounts_line(mount.path()), "");
        EXPECT_TRUE(wait_until([&] { return process_ended(mount.daemon_pid()); }));
    }
}

// Someone swaps the user's log directory for a link after the start: the log
// goes on, and rotates, in the directory checked at start, and the link's
// target never receives a file.
TEST(MountZelsim, ALogDirectorySwappedAfterStartNeverReceivesAFile) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    ZelsimMount mount(zelsim, {"--log_level=debug", "--log_file_max_size=1048576", "--negative_timeout=0"});
    ASSERT_EQ(mount.start().status, 0) << mount.start().err;
    TempDir target;
    const std::string away = mount.log_dir() + ".away", rotated = away + "/zelfs2.log.1";
    ASSERT_EQ(rename(mount.log_dir().c_str(), away.c_str()), 0);
    ASSERT_EQ(symlink(target.path().c_str(), mount.log_dir().c_str()), 0);
    // Lookups of missing names log at DEBUG until the log rotates.
    struct stat st;
    for (int i = 0; i < 20000 && stat(rotated.c_str(), &st) != 0; ++i)
        stat(mount.path("missing-" + std::to_string(i)).c_str(), &st);
    EXPECT_EQ(stat(rotated.c_str(), &st), 0);
    EXPECT_TRUE(mount.unmount());
    EXPECT_TRUE(contains(read_file(away + "/zelfs2.log"), "|INFO |"));
    EXPECT_EQ(list_names(target.path()), std::set<std::string>{});
}

TEST(MountZelsim, MissingBucketIsCreatedWhenAsked) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    ZelsimMount mount(zelsim, {"--zel_bucket=fresh", "--auto_create_bucket"});
    ASSERT_EQ(mount.start().status, 0) << mount.log();
    EXPECT_EQ(mount.start().out, "Mount zel://fresh to " + mount.path() + " successfully\n");
    int creates = 0;
    for (const auto& r : zelsim.requests()) creates += r.method == "PUT" && r.host.starts_with("fresh.");
    EXPECT_EQ(creates, 1);
}

// An endpoint without a scheme is reached over HTTPS, here through the
// emulator's CONNECT tunnel, trusting its CA from SSL_CERT_FILE.
TEST(MountZelsim, HttpsEndpointThroughTheProxyTunnel) {
    Zelsim zelsim(mount_zelsim_args(), true);
    ASSERT_TRUE(zelsim.started());
    auto env = mount_key_env();
    env.push_back("SSL_CERT_FILE=" + zelsim.ca_file());
    ZelsimMount mount(zelsim, {"--zel_endpoint=zel.test"}, env);
    ASSERT_EQ(mount.start().status, 0) << mount.log();
    EXPECT_FALSE(contains(mount.log(), "not encrypted"));
    EXPECT_TRUE(mount.unmount());
}

// In the foreground the process itself serves; libfuse's handlers end it on
// SIGTERM with status 0 and the mount gone. Signals reach only the main
// thread, where the test handler logs them.
TEST(MountZelsim, ForegroundMountEndsOnSigterm) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    TempDir dir;
    const std::string mnt = dir.sub("mnt"), log_dir = dir.sub("log");
    mkdir(mnt.c_str(), 0755);
    std::vector<std::string> args{"mount", mnt, "-f", "--log_dir=" + log_dir, "--enable_test_signal_handler"};
    for (const auto& a : zelfs::testing::zelsim_store_args(zelsim)) args.push_back(a);
    const pid_t pid = spawn_zelfs(args, mount_key_env(), "", dir.sub("out"), dir.sub("err"));
    struct Cleanup {
        pid_t pid;
        std::string mnt;
        ~Cleanup() {
            if (!mounts_line(mnt).empty()) umount2(mnt.c_str(), MNT_DETACH);
            if (pid > 0 && kill(pid, 0) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } cleanup{pid, mnt};
    ASSERT_TRUE(wait_until([&] { return !mounts_line(mnt).empty(); })) << read_file(dir.sub("err"));
    const std::string log_path = log_dir + "/root/zelfs2.log";

    kill(pid, SIGUSR1);
    const std::string handled = "[TestSignalHandler] thread " + std::to_string(pid) + " got 10";
    EXPECT_TRUE(wait_until([&] { return contains(read_file(log_path), handled); })) << read_file(log_path);
    EXPECT_FALSE(mounts_line(mnt).empty());

    kill(pid, SIGTERM);
    EXPECT_EQ(wait_zelfs(pid), 0);
    cleanup.pid = 0;
    EXPECT_EQ(mounts_line(mnt), "");
    EXPECT_EQ(read_file(dir.sub("out")), "");
    EXPECT_EQ(read_file(dir.sub("err")), "");
}

}  // namespace
