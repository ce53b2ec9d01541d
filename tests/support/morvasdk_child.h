#pragma once
// The stand-in MorvaSDK is reached through LD_LIBRARY_PATH, which only a new
// process honours: a test runs its other half, a disabled test of the same
// binary, in a child process and checks what it printed and its exit status.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "tests/keltan/fs/temp_dir.h"

namespace zelfs::testing {

inline const std::string MORVASDK_LIBRARY_DIR = ZEL_BINARY_DIR "/tools/morvasdk/lib";

// Runs the disabled test `filter` (Suite.DISABLED_Name) of this binary with
// `env` ("NAME='value' ..." words) before it; its output, stderr included.
// A child that fails (a failed expectation too) fails the calling test.
inline std::string run_disabled_test_in_child(const std::string& filter, const std::string& env) {
    const std::string command = env + " /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests --gtest_filter=" + filter + " 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "popen failed: " << command;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
}

// The environment of a child over the stand-in with its files in dir: the
// directory itself (HDFS_STORE_TEST_DIR), the fault control file dir/control
// and the call log dir/calls.
inline std::string morvasdk_child_env(const std::string& dir) {
    return "HDFS_STORE_TEST_DIR='" + dir + "' MORVASDK_CONTROL='" + dir + "/control' MORVASDK_CALL_LOG='" + dir +
           "/calls' LD_LIBRARY_PATH='" + MORVASDK_LIBRARY_DIR + "'";
}

// In the child: the stand-in's count of live objects of a kind ("ctx",
// "io", "lock", ...); -1 when the library is not loaded.
inline long morvasdk_live(const char* kind) {
    using LiveObjects = long (*)(const char*);
    static auto fn = reinterpret_cast<LiveObjects>(dlsym(RTLD_DEFAULT, "morvasdk_live_objects"));
    return fn ? fn(kind) : -1;
}

inline bool has_text(const std::string& out, const std::string& piece) {
    return out.find(piece) != std::string::npos;
}

inline size_t count_text(const std::string& out, const std::string& piece) {
    size_t count = 0;
    for (size_t at = out.find(piece); at != std::string::npos; at = out.find(piece, at + 1)) ++count;
    return count;
}

// Runs the disabled test `filter` over the stand-in in a fresh directory and
// expects each piece in its output; the output, for more checks.
inline std::string run_morvasdk_child(const std::string& filter, std::initializer_list<std::string> pieces) {
    TempDir dir;
    const std::string out = run_disabled_test_in_child(filter, morvasdk_child_env(dir.path()));
    for (const std::string& piece : pieces) EXPECT_TRUE(has_text(out, piece)) << piece << "\n" << out;
    return out;
}

}  // namespace zelfs::testing
