/*
 * Tests the path string helpers and the checks that validate_dir_params makes on the log, cache
 * and staging directories. The first three tests run tables through string functions; those on
 * DirChecks build a real tree under /tmp, which the fixture makes afresh for each test and removes
 * after it. A refusal is recognised by its exact text on standard error as well as by the return
 * value, so a reworded message has to be changed here too. The tests that plant directories or
 * links of another user change ownership, which takes root.
 */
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
    // The parent has to end at a component boundary: "/a" does not hold "/ab". A directory is not
    // inside itself, with or without a trailing slash, and an empty path on either side gives
    // false.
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
    // Relative paths are made absolute against the current directory, so the expected text is
    // built at run time: "rel/x/.." becomes cwd + "/rel". Above the root, ".." has no effect, and
    // an empty path stays empty instead of becoming cwd.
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
    // Copied by value because normalize_dir_flag rewrites its argument in place and the table is
    // const. An empty flag is accepted; a refused one keeps its text.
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
        // A writable array, since mkdtemp replaces the six X in place.
        char tmpl[] = "/tmp/zelfs_dir_checks_XXXXXX";
        root_ = mkdtemp(tmpl);
        mnt_ = root_ + "/mnt";
        fs::create_directory(mnt_);
    }
    // remove_all deletes symbolic links without following them, so the looping and dangling links
    // of the tests below do no harm here.
    ~DirChecks() override { fs::remove_all(root_); }

    // Runs validate_dir_params and returns what it printed.
    std::string validate(const std::string& log, const std::string& cache, const std::string& temp,
                         bool expect) {
        // The capture has to start before the call and be ended by GetCapturedStderr, because a
        // second capture cannot start while one is open. The mount point is always mnt_, and 0755
        // is the mode for a log directory that has to be made.
        testing::internal::CaptureStderr();
        EXPECT_EQ(validate_dir_params(log, cache, temp, mnt_, 0755), expect)
            << log << " " << cache << " " << temp;
        return testing::internal::GetCapturedStderr();
    }
    static mode_t mode_of(const std::string& p) {
        // Zeroed first, so a path that cannot be read yields mode 0 and fails the comparison. The
        // mask 07777 keeps the sticky and set-id bits next to the permissions.
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::string root_;
    std::string mnt_;
};

TEST_F(DirChecks, Conflicts) {
    const std::string log = root_ + "/log";
    // An empty string stands for a directory that is not set. In the nesting messages the
    // configured directory comes before the mount point, whichever of the two is the outer one,
    // and the log directory comes before the cache.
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
    // Fixed so that the modes expected below do not depend on the caller's umask: 0755 without the
    // bits of 022 is still 0755. It belongs to the whole process and is put back at the end.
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
    // 0750 passes for a cache because the group may read but not write; 0770 is refused in the
    // next test.
    EXPECT_EQ(mode_of(cache), 0750u);
    umask(saved_umask);
}

// Layouts another user could have prepared on the way to a directory, or in
// it; each refused with the directory, what is wrong and the option.
TEST_F(DirChecks, DirectoriesOthersCouldPlaceOrChangeAreRefused) {
    // The expected messages name this user as "nobody", so the system's user database has to map
    // 65534 to that name.
    constexpr uid_t kNobody = 65534;
    const std::string other = root_ + "/other", shared = root_ + "/shared", file = root_ + "/file";
    fs::create_directories(other + "/cache");
    // Without the right to change owners the test stops here, as the cases below would mean
    // nothing.
    ASSERT_EQ(chown(other.c_str(), kNobody, kNobody), 0);
    fs::create_directories(shared + "/cache");
    // Set by chmod because the umask would cut the mode given at creation.
    chmod(shared.c_str(), 0777);
    std::ofstream(file) << "x";
    // Makes a directory with exactly this owner and mode; the chmod comes last because mkdir's
    // mode is subject to the umask and the sticky bit has to be set too.
    const auto dir = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
        const std::string path = root_ + "/" + name;
        mkdir(path.c_str(), 0700);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        chmod(path.c_str(), mode);
        return path;
    };
    // lchown changes the link itself, where chown would follow it to the target. The target need
    // not exist: "planted" points to a missing mnt2 and "loop" to itself.
    const auto link = [&](const std::string& name, const std::string& to, uid_t owner) {
        const std::string path = root_ + "/" + name;
        EXPECT_EQ(symlink(to.c_str(), path.c_str()), 0);
        EXPECT_EQ(lchown(path.c_str(), owner, owner), 0);
        return path;
    };
    const std::string cache_tail = "; choose another with --disk_data_cache_dir\n";
    // The calls to dir and link in the rows run while the table is initialised, so the whole tree
    // stands before the first check. The cache has the strictest rule: even sticky 01777 is
    // refused for it, while the next test accepts that mode for log and staging directories.
    const struct {
        const char* what;
        std::string log, cache, temp, message;
    } cases[] = {
        {"reached through another user's directory", "", other + "/cache", "",
         "ERROR: disk cache directory " + other + "/cache: " + other + " is owned by another user (nobody)" + cache_tail},
        {"reached through a directory all may change", "", shared + "/cache", "",
         "ERROR: disk cache directory " + shared + "/cache: " + shared + " is writable by others and not sticky" +
             cache_tail},
        {"owned by another user", "", dir("nobodys", 0700, kNobody), "",
         "ERROR: disk cache directory " + root_ + "/nobodys is owned by another user (nobody)" + cache_tail},
        {"cache writable by all", "", dir("open", 0777), "",
         "ERROR: disk cache directory " + root_ + "/open is writable by others" + cache_tail},
        {"cache writable by all, sticky", "", dir("sticky", 01777), "",
         "ERROR: disk cache directory " + root_ + "/sticky is writable by others" + cache_tail},
        {"cache writable by its group", "", dir("group", 0770), "",
         "ERROR: disk cache directory " + root_ + "/group is writable by others" + cache_tail},
        {"staging writable by all", "", "", dir("open_temp", 0777),
         "ERROR: staging directory " + root_ +
             "/open_temp is writable by others and not sticky; choose another with --temp_dir\n"},
        {"a link another user placed", link("planted", root_ + "/mnt2", kNobody), "", "",
         "ERROR: log directory " + root_ + "/planted is a symbolic link of another user (nobody); choose another with --log_dir\n"},
        {"a link that leads through another user's directory", "", link("to_other", other, 0) + "/cache", "",
         "ERROR: disk cache directory " + root_ + "/to_other/cache: " + other + " is owned by another user (nobody)" +
             cache_tail},
        {"a link that leads to itself", link("loop", root_ + "/loop", 0), "", "",
         "ERROR: log directory " + root_ +
             "/loop cannot be followed: Too many levels of symbolic links; choose another with --log_dir\n"},
        {"a file", file, "", "",
         "ERROR: log directory " + file + " is not a directory; choose another with --log_dir\n"},
        {"a path through a file", "", "", file + "/sub",
         "ERROR: staging directory " + file + "/sub: " + file + " is not a directory; choose another with --temp_dir\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate(c.log, c.cache, c.temp, false), c.message) << c.what;
    // The refused link was not followed either: its target has not been made.
    EXPECT_FALSE(fs::exists(root_ + "/mnt2"));
}

TEST_F(DirChecks, SharedAndLinkedDirectoriesRootOrTheUserPlacedAreTaken) {
    const std::string sticky = root_ + "/sticky";
    mkdir(sticky.c_str(), 0700);
    chmod(sticky.c_str(), 01777);
    const std::string real = root_ + "/real";
    mkdir(real.c_str(), 0700);
    // A relative target is resolved from the directory that holds the link, so this leads to root_
    // + "/real" whatever the current directory is.
    ASSERT_EQ(symlink("real", (root_ + "/relative").c_str()), 0);
    // The cache path below passes through this link and out again: root_/absolute leads to real,
    // ".." back to root_, and the result is real/cache.
    ASSERT_EQ(symlink((root_ + "/real").c_str(), (root_ + "/absolute").c_str()), 0);
    // A sticky directory such as /tmp: on the way, and as a log or staging directory.
    EXPECT_EQ(validate("", sticky + "/cache", sticky, true), "");
    EXPECT_EQ(validate(sticky, "", "", true), "");
    // Links are followed, their targets made when missing.
    EXPECT_EQ(validate(root_ + "/relative/log", root_ + "/absolute/../real/cache", "", true), "");
    EXPECT_TRUE(fs::is_directory(real + "/log"));
    EXPECT_TRUE(fs::is_directory(real + "/cache"));
}

}  // namespace
