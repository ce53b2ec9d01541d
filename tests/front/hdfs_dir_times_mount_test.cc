// Directory times on a mount of an HDFS endpoint are the store's: it stamps
// a directory whenever an entry is made in it or leaves it, and the mount
// shows that stamp at once, whether or not it keeps attributes for a while.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "tests/front/hdfs_mount.h"

namespace {

using namespace zelfs::testing;

constexpr time_t kOld = 978307200;  // 2001-01-01

// The store keeps milliseconds.
void expect_store_time(const timespec& shown, const timespec& stored) {
    EXPECT_EQ(shown.tv_sec, stored.tv_sec);
    EXPECT_EQ(shown.tv_nsec, stored.tv_nsec / 1000000 * 1000000);
}

TEST(HdfsDirTimesMountTest, ADirectoryShowsTheStoresTimesAfterAnEntryComesOrGoes) {
    struct Case {
        const char* what;
        const char* made_in_store;  // an entry of the directory before the mount sees it
        std::function<int(const std::string& dir, const std::string& outside)> change;
    };
    const Case cases[] = {
        {"create", nullptr,
         [](const std::string& d, const std::string&) {
             return open_errno(d + "/f", O_WRONLY | O_CREAT | O_EXCL);
         }},
        {"mknod", nullptr,
         [](const std::string& d, const std::string&) {
             return errno_of(::mknod((d + "/f").c_str(), S_IFREG | 0644, 0));
         }},
        {"mkdir", nullptr,
         [](const std::string& d, const std::string&) {
             return errno_of(::mkdir((d + "/sub").c_str(), 0755));
         }},
        {"symlink", nullptr,
         [](const std::string& d, const std::string&) {
             return errno_of(::symlink("x", (d + "/l").c_str()));
         }},
        {"unlink", "f",
         [](const std::string& d, const std::string&) { return errno_of(::unlink((d + "/f").c_str())); }},
        {"rmdir", "sub/",
         [](const std::string& d, const std::string&) { return errno_of(::rmdir((d + "/sub").c_str())); }},
        {"rename out", "f",
         [](const std::string& d, const std::string& o) {
             return errno_of(::rename((d + "/f").c_str(), o.c_str()));
         }},
        {"rename in", nullptr,
         [](const std::string& d, const std::string& o) {
             write_file(o, "o");
             return errno_of(::rename(o.c_str(), (d + "/g").c_str()));
         }},
    };
    for (const char* timeout : {"--attr_timeout=0", "--attr_timeout=60"}) {
        HdfsMount m({timeout});
        ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(timeout) + " " + c.what);
            // A directory of its own, made in the store before the mount sees it.
            const std::string dir = "d" + std::to_string(n);
            const std::string outside = m.path("o" + std::to_string(n++));
            ASSERT_EQ(::mkdir(m.local(dir).c_str(), 0755), 0);
            if (c.made_in_store) {
                const std::string entry = m.local(dir + "/" + c.made_in_store);
                if (entry.ends_with('/')) {
                    ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
                } else {
                    write_file(entry, "e");
                }
            }
            const timespec old_times[2] = {{kOld, 0}, {kOld, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, m.local(dir).c_str(), old_times, 0), 0);
            EXPECT_EQ(stat_of(m.path(dir)).st_mtim.tv_sec, kOld);

            ASSERT_EQ(c.change(m.path(dir), outside), 0);
            const struct stat shown = stat_of(m.path(dir));
            const struct stat stored = stat_of(m.local(dir));
            EXPECT_GT(stored.st_mtim.tv_sec, kOld);
            expect_store_time(shown.st_mtim, stored.st_mtim);
            expect_store_time(shown.st_ctim, stored.st_mtim);
        }
    }
}

}  // namespace
