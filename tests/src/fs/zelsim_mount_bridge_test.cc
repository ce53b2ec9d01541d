// The file system over the emulator answering the kernel through a real
// FUSE mount in the test process: ordinary tools read and list what was put
// into the bucket, an aborted connection gives back the lookup it cut off,
// and the handlers' metrics count what the kernel asked.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics_node.h"
#include "tests/keltan/fs/temp_dir.h"
#include "tests/src/fs/finish_or_exit.h"
#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/fuse_mount.h"
#include "tests/support/process_end.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::byte_pattern;
using zelfs::testing::FaultRule;
using zelfs::testing::FuseMount;
using zelfs::testing::FuseMountOptions;
using zelfs::testing::read_whole_file;
using zelfs::testing::run_shell;
using zelfs::testing::shell_quoted;
using zelfs::testing::wait_until;

constexpr size_t kMiB = 1 << 20;

// Up to `max` names read from `d`, "." and ".." included.
std::vector<std::string> read_names(DIR* d, size_t max = SIZE_MAX) {
    std::vector<std::string> names;
    while (names.size() < max) {
        const dirent* e = readdir(d);
        if (!e) break;
        names.push_back(e->d_name);
    }
    return names;
}

class ZelsimMountBridgeTest : public testing::ZelsimFsTest {
protected:
    TempDir scratch;  // local files of the test's own
};

// ls, stat and cat on a bucket through the mount: a multi-MiB object comes
// out byte for byte, also read at places across the read block boundaries.
TEST_F(ZelsimMountBridgeTest, LsStatAndCatOfObjectsPutIntoTheBucket) {
    const std::string big = byte_pattern(5 * kMiB + 17, 7);
    put("docs/big", big);
    put("docs/hello.txt", "hello\n");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());

    ASSERT_EQ(run_shell("ls -l " + shell_quoted(mnt.path("docs")) + " > " + shell_quoted(scratch / "ls")), 0);
    const std::string listing = read_whole_file(scratch / "ls");
    EXPECT_NE(listing.find(" 5242897 "), std::string::npos) << listing;
    EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing;

    struct stat st {};
    ASSERT_EQ(::stat(mnt.path("docs/big").c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, off_t(big.size()));

    ASSERT_EQ(run_shell("cat " + shell_quoted(mnt.path("docs/big")) + " > " + shell_quoted(scratch / "big")),
              0);
    EXPECT_TRUE(read_whole_file(scratch / "big") == big) << "cat gave other bytes";
    EXPECT_EQ(read_whole_file(mnt.path("docs/hello.txt")), "hello\n");

    const int fd = ::open(mnt.path("docs/big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const size_t at : {kMiB - 3, 4 * kMiB + 1, big.size() - 5}) {
        SCOPED_TRACE(at);
        char buf[64];
        const size_t want = std::min(sizeof(buf), big.size() - at);
        ASSERT_EQ(::pread(fd, buf, sizeof(buf), off_t(at)), ssize_t(want));
        EXPECT_EQ(std::string(buf, want), big.substr(at, want));
    }
    char buf[16];
    EXPECT_EQ(::pread(fd, buf, sizeof(buf), off_t(big.size())), 0);
    ::close(fd);
}

// A directory of 2,000 objects, fetched from the bucket in listing pages of
// 500, comes out whole across several readdir replies; a backward seekdir
// gives the same names again, and ls -l sees every file.
TEST_F(ZelsimMountBridgeTest, ListingOfTwoThousandObjects) {
    constexpr size_t kObjects = 2000;
    std::set<std::string> want{".", ".."};
    for (size_t i = 0; i < kObjects; ++i) {
        const std::string name = "object-" + std::to_string(i);
        put("many/" + name, std::to_string(i));
        want.insert(name);
    }
    TreeFs& fs = make_fs({}, 2, 500);
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());

    DIR* d = opendir(mnt.path("many").c_str());
    ASSERT_NE(d, nullptr) << strerror(errno);
    const std::vector<std::string> first = read_names(d, 1000);
    const long pos = telldir(d);
    const std::vector<std::string> ahead = read_names(d, 10);
    const std::vector<std::string> rest = read_names(d);
    seekdir(d, pos);
    EXPECT_EQ(read_names(d, 10), ahead);
    closedir(d);
    std::vector<std::string> all = first;
    all.insert(all.end(), ahead.begin(), ahead.end());
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all.size(), kObjects + 2);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), want);

    ASSERT_EQ(run_shell("ls -l " + shell_quoted(mnt.path("many")) + " > " + shell_quoted(scratch / "ls")), 0);
    const std::string listing = read_whole_file(scratch / "ls");
    EXPECT_EQ(size_t(std::count(listing.begin(), listing.end(), '\n')), kObjects + 1);  // and "total"
    EXPECT_EQ(read_whole_file(mnt.path("many/object-1999")), "1999");
}

// Objects "d/x" and "d/x/child" make "x" both a file and a key prefix: it is
// listed once, as the file lookup finds, also when the prefix comes pages
// after the object (pages of two: x, x-1 | x-2, x/ | y), in plain listings
// and in those that make inodes.
TEST_F(ZelsimMountBridgeTest, ANameThatIsAnObjectAndAPrefixIsListedOnce) {
    for (const char* key : {"d/x", "d/x/child", "d/x-1", "d/x-2", "d/y", "e/x", "e/x/child"}) put(key, "data");
    TreeFs& fs = make_fs({}, 2, 2);
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    for (const char* dir : {"d", "e"}) {
        SCOPED_TRACE(dir);
        DIR* d = opendir(mnt.path(dir).c_str());
        ASSERT_NE(d, nullptr) << strerror(errno);
        std::vector<std::string> names;
        while (const dirent* e = readdir(d)) {
            if (std::string(e->d_name) == "x") {
                EXPECT_EQ(e->d_type, DT_REG);
            }
            names.push_back(e->d_name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        const std::vector<std::string> want = dir == std::string("d")
                                                  ? std::vector<std::string>{".", "..", "x", "x-1", "x-2", "y"}
                                                  : std::vector<std::string>{".", "..", "x"};
        EXPECT_EQ(names, want);
        ASSERT_EQ(run_shell("ls -l " + shell_quoted(mnt.path(dir)) + " > " + shell_quoted(scratch / "ls")), 0);
        const std::string listing = read_whole_file(scratch / "ls");
        EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), dir == std::string("d") ? 5 : 2) << listing;
        EXPECT_EQ(listing.find("\nd"), std::string::npos) << listing;
        struct stat st {};
        ASSERT_EQ(::stat(mnt.path(std::string(dir) + "/x").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

// The connection aborted while a lookup waits on the service: the caller
// gets its error at once, and when the file system's answer comes, its reply
// fails and the lookup it counted is given back. The service holds its
// answer until the test has seen the abort land, and lets it go on every
// way out of the test, so that a failure cannot leave the lookup waiting.
TEST_F(ZelsimMountBridgeTest, AnAbortDuringASlowLookupGivesTheLookupBack) {
    put("slow", "x");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const size_t inodes = fs.inode_count();
    ASSERT_EQ(zelsim->add_fault(FaultRule("hold").key_prefix("slow")), 200);
    // However the test ends, the answer goes before the mount does.
    struct Release {
        ~Release() { zelsim->clear_faults(); }
    } release;

    std::atomic<int> stat_errno{-1};
    auto caller = std::async(std::launch::async, [&] {
        struct stat st {};
        stat_errno = ::stat(mnt.path("slow").c_str(), &st) == 0 ? 0 : errno;
        return 0;
    });
    // The bridge logs the lookup as it hands it to the file system, which
    // then waits for the held answer.
    const bool waiting = wait_until([&] { return log.count(ALOG_DEBUG, "LOOKUP. pid: ") >= 1; });
    if (waiting) {
        mnt.abort_connection();
    } else {
        zelsim->clear_faults();
    }
    testing::finish_or_exit(caller, "the aborted stat", 0, [&] {
        zelsim->clear_faults();
        mnt.abandon();
    });
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(stat_errno == ECONNABORTED || stat_errno == ENOTCONN) << strerror(stat_errno);
    EXPECT_EQ(log.count(ALOG_INFO, "reply_entry interrupted, forgetting inode"), 0u) << "the answer came too soon";

    ASSERT_EQ(zelsim->clear_faults(), 200);
    EXPECT_TRUE(wait_until(
        [&] { return log.count(ALOG_INFO, "reply_entry interrupted, forgetting inode") == 1; }, 60))
        << log.all();
    EXPECT_TRUE(wait_until([&] { return fs.inode_count() == inodes; }, 60));
}

// The handlers' per-thread nodes add up across the workers to what the
// kernel asked: one mkdir per directory, and the bytes of a read.
TEST_F(ZelsimMountBridgeTest, HandlerMetricsCountTheRequests) {
    const uint32_t saved_mask = Metric::g_enabled_metrics_mask.load();
    Metric::g_enabled_metrics_mask |= 1u << uint32_t(Metric::MetricsType::fs);
    const std::string data = byte_pattern(3 * kMiB + 5);
    put("data", data);
    TreeFs& fs = make_fs();
    {
        FuseMountOptions options;
        options.threads = 8;
        FuseMount mnt(&fs, options);
        ASSERT_TRUE(mnt.ok());
        const Metric::MetricsVal mkdirs = zel_metric("mkdir"), reads = zel_metric("read");
        std::vector<std::thread> makers;
        for (int i = 0; i < 6; ++i) {
            makers.emplace_back(
                [&, i] { EXPECT_EQ(::mkdir(mnt.path("d" + std::to_string(i)).c_str(), 0755), 0); });
        }
        for (auto& t : makers) t.join();
        // Read around the page cache, so the kernel asks for the file's bytes
        // exactly once, whatever its read-ahead does.
        EXPECT_TRUE(read_whole_file(mnt.path("data"), O_DIRECT) == data);
        // A handler counts its request after the reply that lets the caller
        // go on, so the last counts may come a little after the calls return.
        EXPECT_TRUE(wait_until([&] {
            return zel_metric("mkdir").count - mkdirs.count >= 6 &&
                   zel_metric("read").bytes - reads.bytes >= data.size();
        }));
        EXPECT_EQ(zel_metric("mkdir").count - mkdirs.count, 6u);
        EXPECT_EQ(zel_metric("read").bytes - reads.bytes, data.size());
        EXPECT_GE(zel_metric("read").count - reads.count, 1u);
    }
    Metric::g_enabled_metrics_mask = saved_mask;
}

}  // namespace
}  // namespace ZelFileSystem
