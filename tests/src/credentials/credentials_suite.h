/*
 * SetUp and TearDown bracket each test: the runtime starts first and stops last, and the directory
 * and the log route live in between. Program lines collect in log_ for the whole test, and
 * messages and count_messages take a starting index so that a test can look at one step's lines
 * only.
 */
#pragma once
// A keltan runtime, a temporary directory and captured program log lines for
// the credential provider tests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keltan/init.h"
#include "src/common/zelfs_log.h"
#include "tests/keltan/common/alog_test_util.h"

namespace zelfs::testing {

class CredentialsSuite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}), 0);
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zelfs-creds-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        zelfs_logger_ptr = &zelfs_logger;
    }
    void TearDown() override {
        zelfs_logger_ptr = saved_ptr_;
        std::filesystem::remove_all(dir_);
        keltan::fini();
    }

    // Writes an executable shell script and returns its path.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the script is complete
        // and no longer open for writing when it is run.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }
    // A file that does not exist reads as an empty string.
    std::string read_file(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The log lines' messages (the part after the prologue), from line `from` on.
    std::vector<std::string> messages(size_t from = 0) {
        std::vector<std::string> out;
        auto texts = log_.texts();
        for (size_t i = from; i < texts.size(); i++) {
            const std::string& t = texts[i];
            // Cuts at the last bar, so a message that itself contains a bar would lose everything
            // up to it.
            std::string m = t.substr(t.rfind('|') + 1);
            if (!m.empty() && m.back() == '\n') m.pop_back();
            out.push_back(m);
        }
        return out;
    }
    // Matches only at the start of a message: rfind with position 0 tries no other place.
    int count_messages(const std::string& prefix, size_t from = 0) {
        auto m = messages(from);
        return static_cast<int>(
            std::count_if(m.begin(), m.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
    }
    // True when no log line contains `secret`.
    bool log_hides(const std::string& secret) {
        // Searches the whole lines, prologue included.
        for (const auto& t : log_.texts()) {
            if (t.find(secret) != std::string::npos) return false;
        }
        return true;
    }

    // "%Y-%m-%dT%H:%M:%SZ" of now + `seconds`.
    static std::string expiration_in(int64_t seconds) {
        time_t t = ::time(nullptr) + seconds;
        struct tm tm;
        ::gmtime_r(&t, &tm);
        char buf[32];
        ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return buf;
    }

    std::string dir_;
    CaptureLogOutput log_;
    ScopedLogger logger_{zelfs_logger, &log_, ALOG_DEBUG};
    Logger* saved_ptr_ = zelfs_logger_ptr;
};

}  // namespace zelfs::testing
