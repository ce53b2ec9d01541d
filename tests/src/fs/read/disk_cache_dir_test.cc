// Which directories a mount may take over as its disk-cache directory.
#include "src/fs/read/disk_cache_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "src/fs/read/disk_cache.h"
#include "tests/keltan/fs/temp_dir.h"

namespace ZelFileSystem {
namespace {

// One entry below the directory: a file, a directory (name ends in "/") or
// a symbolic link to "/etc" (name starts with "@").
void make(const std::string& dir, const std::string& entry) {
    if (entry[0] == '@') {
        ASSERT_EQ(::symlink("/etc", (dir + "/" + entry.substr(1)).c_str()), 0) << entry;
    } else if (entry.back() == '/') {
        ASSERT_EQ(::mkdir((dir + "/" + entry).c_str(), 0700), 0) << entry;
    } else {
        std::ofstream(dir + "/" + entry) << "x";
    }
}

TEST(DiskCacheDir, OnlyWhatTheDiskCacheMakesIsTakenOver) {
    const std::string name = disk_cache_file_name(disk_cache_source_key("/a/b.txt", "\"e\""));
    const std::string hash_dir = name.substr(1, kDiskCacheDirNameLength) + "/";
    const std::string file = name.substr(1);
    struct Case {
        std::vector<std::string> entries;
        int result;
        std::string link = "";  // the symbolic link named as the entry in the way
    } cases[] = {
        {{}, 0},
        {{hash_dir, file}, 0},
        {{hash_dir, file, file + "+", file + "++++", "tmp/", "tmp/.zelfs2_xattr_probe", ".keltan_fiemap_probe"}, 0},
        // "tmp" is a hash text's start too.
        {{"tmp/", "tmp/ABCDEFGHIJKLMNOPQ-_"}, 0},
        {{hash_dir}, 0},
        // A fifth "+" is never made.
        {{hash_dir, file + "+++++"}, 1},
        {{"f"}, 1},
        {{"src/", "src/main.c"}, 1},
        {{"sbin/"}, 1},
        {{"a.b/"}, 1},
        {{hash_dir, file + "x"}, 1},
        {{hash_dir, file + "/"}, 1},
        {{hash_dir, "@" + file}, 1, file},
        {{"@abc"}, 1, "abc"},
        {{"@.keltan_fiemap_probe"}, 1, ".keltan_fiemap_probe"},
        {{"@tmp"}, 1, "tmp"},
        {{".keltan_fiemap_probe/"}, 1},
        {{"tmp/", "tmp/other"}, 1},
        {{"abc/", "abc/def/"}, 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string shown;
        for (const std::string& e : c.entries) {
            make(dir.path(), e);
            shown += e + " ";
        }
        std::string why;
        EXPECT_EQ(check_disk_cache_dir(dir.path(), &why), c.result) << shown;
        EXPECT_EQ(why, c.link.empty() ? "" : "holds a symbolic link: " + c.link) << shown;
    }
}

// A cache file's name is computable: a directory of them that another user
// can change could hold that user's bytes, served to every reader.
TEST(DiskCacheDir, HashDirectoriesOthersCanChangeAreNotTakenOver) {
    const std::string name = disk_cache_file_name(disk_cache_source_key("/a/b.txt", "\"e\""));
    const std::string hash_dir = name.substr(1, kDiskCacheDirNameLength);
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"owned by nobody", 65534, 0755},
        {"writable by all", 0, 0777},
        {"writable by all, sticky", 0, 01777},
        {"writable by its group", 0, 0770},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string sub = dir.path() + "/" + hash_dir;
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(::chown(sub.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(sub.c_str(), c.mode), 0);
        std::ofstream(dir.path() + name) << "planted";
        std::string why;
        EXPECT_EQ(check_disk_cache_dir(dir.path(), &why), 1) << c.what;
        EXPECT_EQ(why, "holds a directory another user can change: " + hash_dir) << c.what;
    }
}

TEST(DiskCacheDir, TheDirectoryIsCheckedThroughALinkAndAMissingOneIsReported) {
    TempDir dir;
    errno = 0;
    EXPECT_EQ(check_disk_cache_dir(dir / "missing"), -1);
    EXPECT_EQ(errno, ENOENT);
    make(dir.path(), "cache/");
    ASSERT_EQ(::symlink((dir / "cache").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(check_disk_cache_dir(dir / "link"), 0);
    make(dir.path(), "cache/f");
    EXPECT_EQ(check_disk_cache_dir(dir / "link"), 1);
}

}  // namespace
}  // namespace ZelFileSystem
