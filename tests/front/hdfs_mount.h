#pragma once
// The mount of an HDFS endpoint through the real binary over the stand-in
// SDK, whose store is a local directory, and what its tests share: other
// users' callers as real processes that changed their ids, shell lines and
// stat calls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/front/zelsim_mount.h"

namespace zelfs::testing {

inline constexpr char kMorvasdkLibraryDir[] = ZEL_BINARY_DIR "/tools/morvasdk/lib";
// Users and groups of the system databases.
inline constexpr uid_t kDaemon = 1;
inline constexpr uid_t kBin = 2;
inline constexpr gid_t kSys = 3;
inline constexpr uid_t kNobody = 65534;

// The mount of an HDFS endpoint whose store is the directory data().
class HdfsMount {
public:
    // `env`: more of the mount's environment, such as the stand-in's control file.
    explicit HdfsMount(const std::vector<std::string>& args = {"--attr_timeout=0"}, std::vector<std::string> env = {})
        : mount_(store_args(data()), args, with_library(std::move(env))) {
        // Other users' processes must reach the mount point.
        ::chmod(backing_.path().c_str(), 0755);
        ::chmod(mount_.path().substr(0, mount_.path().rfind('/')).c_str(), 0755);
    }

    const ZelsimMount& mount() const { return mount_; }
    std::string path(const std::string& rel) const { return mount_.path(rel); }
    std::string local(const std::string& rel) const { return data() + "/" + rel; }
    std::string data() const { return backing_.sub("data"); }

private:
    static std::vector<std::string> with_library(std::vector<std::string> env) {
        env.push_back(std::string("LD_LIBRARY_PATH=") + kMorvasdkLibraryDir);
        return env;
    }
    std::vector<std::string> store_args(const std::string& dir) {
        ::mkdir(dir.c_str(), 0755);
        return {"--zel_bucket=b", "--zel_endpoint=mount.hdfs.zel-cloud.test",
                "--zel_hdfs_client_options=fs.zel.local.dir=" + dir};
    }

    TempDir backing_;  // before the mount, which must go first
    ZelsimMount mount_;
};

inline void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The exit status of `command` run by the shell; -1 when it did not exit.
inline int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string shell_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

// Runs fn in a child process as uid:gid; fn's result is its errno or 0, and
// comes back as the exit status.
inline int as_user(uid_t uid, gid_t gid, const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(255);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The line of `text` that ends with `end`, or empty.
inline std::string line_ending_with(const std::string& text, const std::string& end) {
    size_t start = 0;
    while (start < text.size()) {
        size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        const std::string line = text.substr(start, stop - start);
        if (line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) return line;
        start = stop + 1;
    }
    return "";
}

inline int errno_of(int r) { return r == 0 ? 0 : errno; }

inline struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st;
}

// A file of `text` and `mode`, the umask aside.
inline void write_file(const std::string& path, const std::string& text, mode_t mode) {
    write_file(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

// A new directory of `mode`, the umask aside.
inline void make_dir(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

// The errno of opening `path` with `flags` (mode 0600 for a new file) and
// closing it; 0 when both work.
inline int open_errno(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags, 0600);
    return fd < 0 ? errno : errno_of(::close(fd));
}

// The errno of creating `path` anew (mode 0600), writing `text` and closing it.
inline int create_errno(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return errno;
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) return errno;
    return errno_of(::close(fd));
}

// The stand-in's control file of one mount, in a directory of its own,
// which also holds what a test writes beside it.
class SdkControl {
public:
    // The mount's environment entry that names the file.
    std::string env() const { return "MORVASDK_CONTROL=" + path(); }
    std::string path() const { return dir_.sub("control"); }
    std::string sub(const std::string& name) const { return dir_.sub(name); }
    // Replaces the fault rules; renamed into place, so that a running mount
    // sees a new file.
    void arm(const std::string& rules) const {
        write_file(path() + ".new", rules);
        ASSERT_EQ(::rename((path() + ".new").c_str(), path().c_str()), 0) << strerror(errno);
    }

private:
    TempDir dir_;
};

}  // namespace zelfs::testing
