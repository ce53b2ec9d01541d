#pragma once
// The ThreadSanitizer reports of the program's processes a test starts. A
// daemon's exit status and output reach nobody, so its reports go to files
// of a directory of their own, and the test fails with each one it finds.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zelfs::testing {

class SanitizerReports {
public:
    SanitizerReports() {
        char name[] = "/tmp/zelfs-tsan-XXXXXX";
        if (::mkdtemp(name)) dir_ = name;
    }
    // Checks once more: the processes have ended by now.
    ~SanitizerReports() {
        check();
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    SanitizerReports(const SanitizerReports&) = delete;
    SanitizerReports& operator=(const SanitizerReports&) = delete;

    // The environment entry that sends a process's reports here, keeping the
    // options the test itself runs with (the sanitizer writes PREFIX.PID).
    std::string env_entry() const {
        const char* inherited = ::getenv("TSAN_OPTIONS");
        std::string options = inherited ? std::string(inherited) + ":" : "";
        return "TSAN_OPTIONS=" + options + "log_path=" + dir_ + "/report";
    }

    // Fails the test with each report written so far, and removes it.
    void check() const {
        DIR* dir = dir_.empty() ? nullptr : ::opendir(dir_.c_str());
        if (!dir) return;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = dir_ + "/" + name;
            std::stringstream text;
            text << std::ifstream(path).rdbuf();
            ADD_FAILURE() << "a started process reported (" << name << "):\n" << text.str();
            ::unlink(path.c_str());
        }
        ::closedir(dir);
    }

private:
    std::string dir_;
};

}  // namespace zelfs::testing
