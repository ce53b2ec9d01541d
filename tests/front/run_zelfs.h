#pragma once
// Runs the zelfs2 binary as a child process and collects what it prints.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sanitizer_reports.h"

struct ZelfsRun {
    int status = -1;  // exit status, -1 when killed
    std::string out;
    std::string err;
};

inline const std::string& zelfs_binary() {
    static const std::string path = std::string(ZEL_BINARY_DIR) + "/zelfs2";
    return path;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Starts zelfs2 with `args` and extra environment entries "NAME=value",
// its output going to the two files; the environment of the test is passed
// on, less the key variables. With `user`, runuser starts it as that user.
// Its standard input is `stdin_fd`, or /dev/null when that is negative.
// The child's pid.
inline pid_t spawn_zelfs(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& cwd, const std::string& out_path, const std::string& err_path,
                         const std::string& user = "", int stdin_fd = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        const int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
        dup2(in, 0);
        close_range(3, ~0U, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        unsetenv("ZEL_ACCESS_KEY_ID");
        unsetenv("ZEL_ACCESS_KEY_SECRET");
        for (const auto& entry : env) putenv(const_cast<char*>(entry.c_str()));
        std::vector<std::string> words;
        if (!user.empty()) words = {"/usr/sbin/runuser", "-u", user, "--"};
        words.push_back(zelfs_binary());
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The exit status of a finished child, -1 when a signal ended it.
inline int wait_zelfs(pid_t pid) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Runs zelfs2 to its end; see spawn_zelfs. Its sanitizer reports, and those
// of a daemon it leaves, go to `reports`, or fail the test when it returns.
inline ZelfsRun run_zelfs(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                          const std::string& cwd = "", const zelfs::testing::SanitizerReports* reports = nullptr,
                          const std::string& user = "") {
    const zelfs::testing::SanitizerReports own;
    std::vector<std::string> all_env = env;
    all_env.push_back((reports ? *reports : own).env_entry());
    char dir_template[] = "/tmp/zelfs-run-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string out_path = dir + "/out", err_path = dir + "/err";
    ZelfsRun run;
    run.status = wait_zelfs(spawn_zelfs(args, all_env, cwd, out_path, err_path, user));
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir.c_str());
    return run;
}

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/zelfs-front-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
