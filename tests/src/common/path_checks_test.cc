#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/common/utils.h"

namespace fs = std::filesystem;

namespace {

TEST(PathUtils, SlashesAndSubdirectories) {
    EXPECT_EQ(add_backslash(""), "");
    EXPECT_EQ(add_backslash("/a"), "/a/");
    EXPECT_EQ(add_backslash("/a/"), "/a/");
    EXPECT_EQ(remove_prepend_backslash("/"), "");
    EXPECT_EQ(remove_prepend_backslash("/a/b"), "a/b");
    EXPECT_EQ(remove_prepend_backslash("a/b"), "a/b");
    const struct {
        const char *parent, *child;
        bool sub;
    } cases[] = {
        {"/a", "/a", false}, {"/a/", "/a/b", true}, {"/a", "/ab", false}, {"/a", "/a/", false},
        {"", "/a", false},   {"/a", "", false},     {"/", "/a", true},    {"/a/b", "/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_subdir(c.parent, c.child), c.sub) << c.parent << " " << c.child;
}

TEST(PathUtils, NormalizePath) {
    const std::string cwd = fs::current_path().string();
    const struct {
        std::string path, normal;
    } cases[] = {
        {"", ""},     {"/a/./b/../c/", "/a/c"},   {"/", "/"}, {"//a///b", "/a/b"},
        {"/..", "/"}, {"rel/x/..", cwd + "/rel"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_path(c.path), c.normal) << c.path;
}

TEST(PathUtils, NormalizeDirFlag) {
    const struct {
        std::string in;
        bool ok;
        std::string out;
        const char* message;
    } cases[] = {
        {"", true, "", ""},
        {"/var//log/./zelfs/", true, "/var/log/zelfs", ""},
        {"var/log", false, "var/log", "ERROR: directory must be an absolute path: var/log\n"},
    };
    for (auto c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(normalize_dir_flag(c.in), c.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(c.in, c.out);
    }
}

// A scratch directory with a mount point in it.
class DirChecks : public ::testing::Test {
protected:
    DirChecks() {
        char tmpl[] = "/tmp/zelfs_dir_checks_XXXXXX";
        root_ = mkdtemp(tmpl);
        mnt_ = root_ + "/mnt";
        fs::create_directory(mnt_);
    }
    ~DirChecks() override { fs::remove_all(root_); }

    // Runs validate_dir_params and returns what it printed.
    std::string validate(const std::string& log, const std::string& cache, const std::string& temp,
                         bool expect) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(validate_dir_params(log, cache, temp, mnt_, 0755), expect)
            << log << " " << cache << " " << temp;
        return testing::internal::GetCapturedStderr();
    }
    static mode_t mode_of(const std::string& p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::string root_;
    std::string mnt_;
};

TEST_F(DirChecks, Conflicts) {
    const std::string log = root_ + "/log";
    const struct {
        std::string log, cache, temp, message;
    } cases[] = {
        {"/", "", "", "ERROR: directory cannot be the root directory\n"},
        {"", "/", "", "ERROR: directory cannot be the root directory\n"},
        {"", mnt_, "", "ERROR: " + mnt_ + " cannot be the same as " + mnt_ + "\n"},
        {mnt_ + "/log", "", "", "ERROR: " + mnt_ + "/log and " + mnt_ + " cannot be nested\n"},
        {"", "", root_, "ERROR: " + root_ + " and " + mnt_ + " cannot be nested\n"},
        {log, log + "/cache", "", "ERROR: " + log + " and " + log + "/cache cannot be nested\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate(c.log, c.cache, c.temp, false), c.message);
    // Nothing was created on the way.
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(DirChecks, CreatesMissingDirectoriesWithTheirModes) {
    const mode_t saved_umask = umask(022);
    const std::string log = root_ + "/var/log";
    const std::string cache = root_ + "/cache/data";
    const std::string temp = log + "/staging";  // inside the log directory: not compared
    EXPECT_EQ(validate(log, cache, temp, true), "");
    EXPECT_EQ(mode_of(log), 0755u);
    EXPECT_EQ(mode_of(cache), 0700u);
    EXPECT_EQ(mode_of(temp), 0700u);
    // An existing directory keeps its mode.
    fs::permissions(cache, fs::perms(0750));
    EXPECT_EQ(validate(log, cache, temp, true), "");
    EXPECT_EQ(mode_of(cache), 0750u);
    umask(saved_umask);
}

TEST_F(DirChecks, EnsureDirRefusesAFile) {
    const std::string file = root_ + "/file";
    std::ofstream(file) << "x";
    chmod(file.c_str(), 0700);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ensure_dir(file, 0700));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: " + file + " is not a directory\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ensure_dir(file + "/sub", 0700));
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("ERROR: cannot create directory " + file + "/sub: "),
        std::string::npos);
}

}  // namespace
