#pragma once
// `zelfs2 mount` of a zelsim bucket through the real binary, as a user runs
// it in the background: a mount point and a log directory of its own, the
// keys in the environment unless the test gives them otherwise. Teardown
// unmounts lazily when the test has not, waits for the daemon to end, fails
// the test with the daemon's sanitizer reports and removes its directories,
// so nothing stays mounted after a failed test.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/front/run_zelfs.h"
#include "tests/support/process_end.h"
#include "tests/support/zelsim.h"

namespace zelfs::testing {

inline constexpr char kMountKeyId[] = "mount-test-id";
inline constexpr char kMountSecret[] = "mount-test-secret-3b1f";

// zelsim's options: the test key pair and the bucket "demo".
inline std::vector<std::string> mount_zelsim_args() {
    return {"--key", std::string(kMountKeyId) + ":" + kMountSecret, "--bucket", "demo"};
}

inline std::vector<std::string> mount_key_env() {
    return {std::string("ZEL_ACCESS_KEY_ID=") + kMountKeyId, std::string("ZEL_ACCESS_KEY_SECRET=") + kMountSecret};
}

// The options that point the program at the emulator's bucket "demo".
inline std::vector<std::string> zelsim_store_args(const Zelsim& zelsim) {
    return {"--zel_bucket=demo", "--zel_endpoint=http://zel.test", "--http_proxy=" + zelsim.proxy()};
}

// The line of /proc/mounts whose mount point is `path`, or empty.
inline std::string mounts_line(const std::string& path) {
    std::ifstream in("/proc/mounts");
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        if (space != std::string::npos && line.compare(space + 1, path.size() + 1, path + " ") == 0) return line;
    }
    return "";
}

class ZelsimMount {
public:
    // Runs `zelfs2 mount` on a fresh mount point with the emulator's bucket,
    // a log directory of its own and then `args`, which can override both.
    explicit ZelsimMount(const Zelsim& zelsim, const std::vector<std::string>& args = {},
                         const std::vector<std::string>& env = mount_key_env())
        : ZelsimMount(zelsim_store_args(zelsim), args, env) {}
    // The same with another store's options in place of the emulator's.
    ZelsimMount(const std::vector<std::string>& store_args, const std::vector<std::string>& args,
                const std::vector<std::string>& env) {
        ::mkdir(path().c_str(), 0755);
        std::vector<std::string> all{"mount", path()};
        for (const auto& a : store_args) all.push_back(a);
        all.push_back("--log_dir=" + dir_.sub("log"));
        all.insert(all.end(), args.begin(), args.end());
        start_ = run_zelfs(all, env, "", &reports_);
        daemon_ = find_daemon_pid();
    }
    ~ZelsimMount() {
        if (!mounts_line(path()).empty()) ::umount2(path().c_str(), MNT_DETACH);
        if (daemon_ > 0 && !wait_until([&] { return process_ended(daemon_); })) ::kill(daemon_, SIGKILL);
    }
    ZelsimMount(const ZelsimMount&) = delete;
    ZelsimMount& operator=(const ZelsimMount&) = delete;

    // What the starting process printed and its exit status.
    const ZelfsRun& start() const { return start_; }
    std::string path() const { return dir_.sub("mnt"); }
    std::string path(const std::string& rel) const { return path() + "/" + rel; }
    // The per-user log directory and the log.
    std::string log_dir() const { return dir_.sub("log") + "/root"; }
    std::string log() const { return read_file(log_dir() + "/zelfs2.log"); }
    // The daemon that logged; 0 when none did.
    pid_t daemon_pid() const { return daemon_; }

    // An ordinary unmount; whether the daemon then ended.
    bool unmount() {
        if (::umount2(path().c_str(), 0) != 0) return false;
        return daemon_ <= 0 || wait_until([&] { return process_ended(daemon_); });
    }

private:
    // Every log line carries "|pid=N|".
    pid_t find_daemon_pid() const {
        const std::string text = log();
        const size_t at = text.find("|pid=");
        return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(text.c_str() + at + 5));
    }

    TempDir dir_;
    // Checked when the daemon has ended (destroyed after the body above).
    SanitizerReports reports_;
    ZelfsRun start_;
    pid_t daemon_ = 0;
};

}  // namespace zelfs::testing
