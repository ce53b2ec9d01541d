// Listing a directory of several pages through `zelfs2 mount` of a zelsim
// bucket: the next page is asked for while the reader still takes in the
// current one, and the listing is the same entries in the same order, from
// the same requests, each page asked for once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/front/zelsim_mount.h"
#include "tests/support/file_bytes.h"

namespace {

using namespace zelfs::testing;

constexpr int kPage = 100;
// Three pages, the last one short.
constexpr int kFiles = 250;

struct Dirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

// One getdents64 call of at most `room` bytes: the names it gave, none at
// the end of the listing; false when it failed.
bool read_names(int fd, size_t room, std::vector<std::string>* names) {
    std::vector<char> buf(room);
    const long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) return false;
    names->clear();
    for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const Dirent64*>(buf.data() + at);
        if (strcmp(d->name, ".") != 0 && strcmp(d->name, "..") != 0) names->push_back(d->name);
        at += d->reclen;
    }
    return true;
}

// The listing requests of the key prefix among the first `from` requests'
// successors; each one's target.
std::vector<std::string> listings_after(const Zelsim& zelsim, size_t from) {
    const std::vector<LoggedRequest> all = zelsim.requests();
    std::vector<std::string> out;
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].method == "GET" && all[i].target.find("prefix=many") != std::string::npos) {
            out.push_back(all[i].target);
        }
    }
    return out;
}

bool marked(const std::string& target) {
    return target.find("marker=") != std::string::npos || target.find("continuation-token=") != std::string::npos;
}

TEST(MountListing, TheNextPageIsFetchedWhileTheReaderTakesInTheCurrentOne) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    std::vector<std::string> want;
    {
        ZelsimMount writer(zelsim);
        ASSERT_EQ(writer.start().status, 0) << writer.start().err << writer.log();
        ASSERT_EQ(::mkdir(writer.path("many").c_str(), 0755), 0);
        for (int i = 0; i < kFiles; ++i) {
            want.push_back("f" + std::to_string(1000 + i));
            ASSERT_TRUE(write_whole_file(writer.path("many/" + want.back()), "x"));
        }
        ASSERT_TRUE(writer.unmount()) << writer.log();
    }

    ZelsimMount mount(zelsim, {"--max_list_ret_count=" + std::to_string(kPage)});
    ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
    const std::string dir = mount.path("many");
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << strerror(errno);
    const size_t mark = zelsim.requests().size();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0) << strerror(errno);
    // A few entries of the first page: the second is asked for without the
    // reader asking for more.
    std::vector<std::string> listed, names;
    ASSERT_TRUE(read_names(fd, 512, &names)) << strerror(errno);
    ASSERT_FALSE(names.empty());
    listed = names;
    EXPECT_TRUE(wait_until([&] { return listings_after(zelsim, mark).size() >= 2; })) << mount.log();
    while (read_names(fd, 4096, &names) && !names.empty()) listed.insert(listed.end(), names.begin(), names.end());
    ::close(fd);

    EXPECT_EQ(listed, want);
    const std::vector<std::string> pages = listings_after(zelsim, mark);
    ASSERT_EQ(pages.size(), size_t((kFiles + kPage - 1) / kPage)) << mount.log();
    EXPECT_FALSE(marked(pages[0])) << pages[0];
    for (size_t i = 1; i < pages.size(); ++i) {
        EXPECT_TRUE(marked(pages[i])) << pages[i];
        EXPECT_NE(pages[i], pages[i - 1]);
    }
    const std::vector<LoggedRequest> after = zelsim.requests();
    for (size_t i = mark; i < after.size(); ++i) EXPECT_LT(after[i].status, 400) << after[i].target;
    EXPECT_TRUE(mount.unmount()) << mount.log();
}

}  // namespace
