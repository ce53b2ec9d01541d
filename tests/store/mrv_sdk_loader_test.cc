// Loading MorvaSDK: the search that refuses libraries others could have
// replaced, and the one-time load with its log lines, run in child processes
// because a process loads the library only once.

#include "store/mrv_sdk_loader.h"
#include "tests/keltan/fs/temp_dir.h"
#include "tests/support/morvasdk_child.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace MorvaSDK {
namespace {

namespace fs = std::filesystem;

const std::string LIBRARY_DIR = zelfs::testing::MORVASDK_LIBRARY_DIR;
const std::string VARIANTS_DIR = ZEL_BINARY_DIR "/tools/morvasdk/variants";

// A directory below `tmp` with the given mode, holding the library file with
// its own mode.
std::string library_dir(const TempDir& tmp, const std::string& name, mode_t dir_mode, mode_t file_mode) {
    const std::string dir = tmp / name;
    fs::create_directory(dir);
    std::ofstream(dir + "/" + MRV_SDK_LIBRARY_NAME) << "not a library";
    chmod((dir + "/" + MRV_SDK_LIBRARY_NAME).c_str(), file_mode);
    chmod(dir.c_str(), dir_mode);
    return dir;
}

TEST(MrvSdkLoaderTest, SearchTrustsOnlyFilesOthersCannotReplace) {
    TempDir tmp;
    const std::string good = library_dir(tmp, "good", 0755, 0644);
    const std::string group_writable_dir = library_dir(tmp, "gw_dir", 0775, 0644);
    const std::string other_writable_file = library_dir(tmp, "ow_file", 0755, 0646);
    const std::string foreign = library_dir(tmp, "foreign", 0755, 0644);
    ASSERT_EQ(chown((foreign + "/" + MRV_SDK_LIBRARY_NAME).c_str(), 1, 1), 0);
    const std::string empty = tmp.path() + "/empty";
    fs::create_directory(empty);
    // A link in a trusted directory to a file in an untrusted one.
    const std::string linked = tmp.path() + "/linked";
    fs::create_directory(linked);
    chmod(linked.c_str(), 0755);  // whatever the umask
    fs::create_symlink(group_writable_dir + "/" + MRV_SDK_LIBRARY_NAME, linked + "/" + MRV_SDK_LIBRARY_NAME);

    struct Case {
        const char* what;
        std::vector<std::string> dirs;
        LibrarySearch::Result result;
        std::string text;  // the path found, or a piece of the reason
    };
    const std::string lib = std::string("/") + MRV_SDK_LIBRARY_NAME;
    const Case cases[] = {
        {"no directory holds it", {empty, tmp.path() + "/missing"}, LibrarySearch::ABSENT, ""},
        {"trusted file after an empty directory", {empty, good}, LibrarySearch::FOUND, good + lib},
        {"group-writable directory", {group_writable_dir}, LibrarySearch::REFUSED, "writable by group or others"},
        {"other-writable file", {other_writable_file}, LibrarySearch::REFUSED, "writable by group or others"},
        {"file of another user", {foreign}, LibrarySearch::REFUSED, "owned by uid 1"},
        {"the first file found decides", {group_writable_dir, good}, LibrarySearch::REFUSED, group_writable_dir},
        {"a link into an untrusted directory", {linked}, LibrarySearch::REFUSED, group_writable_dir},
    };
    for (const Case& c : cases) {
        const LibrarySearch s = find_trusted_library(c.dirs, MRV_SDK_LIBRARY_NAME);
        EXPECT_EQ(s.result, c.result) << c.what;
        if (c.result == LibrarySearch::FOUND) {
            EXPECT_EQ(s.text, c.text) << c.what;
        } else {
            EXPECT_NE(s.text.find(c.text), std::string::npos) << c.what << ": " << s.text;
        }
    }
}

TEST(MrvSdkLoaderTest, SearchStartsInTheProgramsDirectory) {
    const std::vector<std::string> dirs = library_search_dirs();
    ASSERT_EQ(dirs.size(), 6u);
    EXPECT_EQ(dirs[0], fs::canonical("/proc/self/exe").parent_path().string());
    EXPECT_EQ(dirs[1], "/usr/local/lib64/zelfs2");
    EXPECT_EQ(dirs[5], "/usr/local/lib64");
}

// The child's side: a first load from several threads at once, a second
// one later, their results, and the log lines.
TEST(MrvSdkLoaderTest, DISABLED_ChildLoadsTwice) {
    std::atomic<int> loaded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { loaded += load(); });
    for (auto& t : threads) t.join();
    const bool first = loaded == 8;
    if (loaded != 0 && !first) printf("threads disagree\n");
    const bool second = load();
    printf("results %d %d bound %d\n", first, second, MorvaSDK::removeXAttr != nullptr);
    fflush(stdout);
}

// Runs the child's side in a new process whose loader path is library_path.
std::string load_in_child(const std::string& library_path) {
    return zelfs::testing::run_disabled_test_in_child("MrvSdkLoaderTest.DISABLED_ChildLoadsTwice",
                                                      "LD_LIBRARY_PATH='" + library_path + "'");
}

using zelfs::testing::count_text;

TEST(MrvSdkLoaderTest, LoadsOnceAndReportsTheFirstFailure) {
    TempDir empty;
    struct Case {
        const char* what;
        std::string library_path;
        const char* results;
        std::string line;       // logged exactly once
        std::string never;      // never logged
    };
    const Case cases[] = {
        {"the stand-in", LIBRARY_DIR, "results 1 1 bound 1", "MorvaSDK loaded successfully via dlopen",
         "failed"},
        {"no library", empty.path(), "results 0 0 bound 0",
         "dlopen libmorvasdk_c.so.6 failed: libmorvasdk_c.so.6: cannot open shared object file", "loaded"},
        {"an entry point the program never calls is missing", VARIANTS_DIR + "/no_lock_owner",
         "results 0 0 bound 0", "dlsym failed for mrv_getLockInfoOwner", "loaded"},
        {"two entry points are missing", VARIANTS_DIR + "/two_missing", "results 0 0 bound 0",
         "dlsym failed for mrv_open", "mrv_getXAttrs"},
    };
    for (const Case& c : cases) {
        const std::string out = load_in_child(c.library_path);
        EXPECT_EQ(count_text(out, c.results), 1u) << c.what << "\n" << out;
        EXPECT_EQ(count_text(out, c.line), 1u) << c.what << "\n" << out;
        EXPECT_EQ(count_text(out, c.never), 0u) << c.what << "\n" << out;
        EXPECT_EQ(count_text(out, "threads disagree"), 0u) << c.what << "\n" << out;
    }
}

}  // namespace
}  // namespace MorvaSDK
