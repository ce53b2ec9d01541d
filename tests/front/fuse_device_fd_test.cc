// --fuse_device_fd: the mount serves a FUSE device that another program
// opened and mounted. Any other descriptor is refused before anything
// starts, with exit status 1 and one line saying why, never reported as a
// mount; a real device is served until it is unmounted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/front/zelsim_mount.h"
#include "tests/support/file_bytes.h"

namespace {

using zelfs::testing::mount_key_env;
using zelfs::testing::mount_zelsim_args;
using zelfs::testing::mounts_line;
using zelfs::testing::process_ended;
using zelfs::testing::wait_until;
using zelfs::testing::write_whole_file;
using zelfs::testing::Zelsim;

// A FUSE device mounted at `dir` as a mount helper does it, the descriptor
// left to whoever serves it; the mount is taken away at the end.
class DeviceMount {
public:
    explicit DeviceMount(const std::string& dir) : dir_(dir) {
        fd_ = ::open("/dev/fuse", O_RDWR);
        if (fd_ < 0) return;
        const std::string data = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
        mounted_ =
            ::mount("demo.zel.test:/", dir.c_str(), "fuse.zelfs2", MS_NOSUID | MS_NODEV, data.c_str()) == 0;
    }
    ~DeviceMount() {
        close_fd();
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    int fd() const { return fd_; }
    bool mounted() const { return mounted_; }
    void close_fd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::string dir_;
    int fd_ = -1;
    bool mounted_ = false;
};

struct Started {
    int status = -1;
    std::string out, err;
};

// `zelfs2 mount` of the emulator's bucket with `extra`.
std::vector<std::string> mount_args(const Zelsim& zelsim, const TempDir& dir,
                                    const std::vector<std::string>& extra) {
    std::vector<std::string> args{"mount", "ignored", "--log_dir=" + dir.sub("log")};
    for (const auto& a : zelfs::testing::zelsim_store_args(zelsim)) args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Runs that mount with `stdin_fd` as its standard input: what the starting
// process printed and its status.
Started start(const Zelsim& zelsim, const TempDir& dir, const std::vector<std::string>& extra, int stdin_fd) {
    const pid_t pid = spawn_zelfs(mount_args(zelsim, dir, extra), mount_key_env(), "", dir.sub("out"),
                                  dir.sub("err"), "", stdin_fd);
    Started s;
    s.status = wait_zelfs(pid);
    s.out = read_file(dir.sub("out"));
    s.err = read_file(dir.sub("err"));
    return s;
}

}  // namespace

TEST(FuseDeviceFd, ADescriptorThatIsNoMountedFuseDeviceIsRefused) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    TempDir dir;
    const std::string mnt = dir.sub("mnt"), plain = dir.sub("plain");
    ::mkdir(mnt.c_str(), 0755);
    write_whole_file(plain, "x");
    DeviceMount device(mnt);
    ASSERT_TRUE(device.mounted()) << strerror(errno);
    struct Case {
        const char* name;
        // Opens what the mount gets as standard input; -1: /dev/null.
        std::function<int()> open_stdin;
        std::vector<std::string> args;
        std::string why;
    };
    const auto opened = [](const std::string& path) {
        return [path] { return ::open(path.c_str(), O_RDWR); };
    };
    const auto dev_null = [] { return -1; };
    const std::string not_fuse = "not the FUSE device /dev/fuse";
    const Case cases[] = {
        {"standard input on /dev/null", dev_null, {"--fuse_device_fd=0"}, not_fuse},
        {"another character device", opened("/dev/zero"), {"--fuse_device_fd=0"}, not_fuse},
        {"a regular file", opened(plain), {"--fuse_device_fd=0", "-f"}, not_fuse},
        {"standard output (a file)", dev_null, {"--fuse_device_fd=1"}, not_fuse},
        {"the FUSE device before a mount",
         opened("/dev/fuse"),
         {"--fuse_device_fd=0", "-f"},
         "the FUSE device has no mounted connection"},
        // Detaching points standard input at /dev/null: the device would be
        // gone after the check.
        {"a mounted device on standard input in the background",
         [&] { return ::dup(device.fd()); },
         {"--fuse_device_fd=0"},
         "a standard stream, which the mount points at /dev/null when it detaches; use -f or another "
         "descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.open_stdin();
        const Started s = start(zelsim, dir, c.args, fd);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(s.status, 1);
        const std::string number = c.args[0].substr(c.args[0].find('=') + 1);
        EXPECT_EQ(s.err, "ERROR: invalid fuse_device_fd " + number + ": " + c.why + "\n");
        EXPECT_EQ(s.out, "");
    }
}

// In the foreground a mounted device on standard input is served: a file
// written through it reaches the bucket, and the unmount ends the process
// with status 0.
TEST(FuseDeviceFd, AMountedDeviceIsServedUntilItsUnmount) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    TempDir dir;
    const std::string mnt = dir.sub("mnt");
    ::mkdir(mnt.c_str(), 0755);
    DeviceMount device(mnt);
    ASSERT_TRUE(device.mounted()) << strerror(errno);
    const pid_t pid = spawn_zelfs(mount_args(zelsim, dir, {"-f", "--fuse_device_fd=0"}), mount_key_env(), "",
                                  dir.sub("out"), dir.sub("err"), "", device.fd());
    // The mount's only holder of the device is now the program.
    device.close_fd();
    struct Cleanup {
        pid_t pid;
        ~Cleanup() {
            if (pid > 0 && ::kill(pid, 0) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } cleanup{pid};
    ASSERT_TRUE(write_whole_file(mnt + "/served", "bytes")) << read_file(dir.sub("err"));
    bool stored = false;
    for (const auto& r : zelsim.requests()) stored |= r.method == "PUT" && contains(r.target, "/served");
    EXPECT_TRUE(stored);
    ASSERT_EQ(::umount2(mnt.c_str(), 0), 0) << strerror(errno);
    ASSERT_TRUE(wait_until([&] { return process_ended(pid); }));
    EXPECT_EQ(wait_zelfs(pid), 0) << read_file(dir.sub("err"));
    cleanup.pid = 0;
    EXPECT_EQ(mounts_line(mnt), "");
    EXPECT_EQ(read_file(dir.sub("err")), "");
}
