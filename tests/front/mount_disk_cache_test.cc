// `zelfs2 mount` with a disk-cache directory, through the real binary: the
// cache environment is built with either engine before the file system, a
// restarted mount reads what the last one cached, and refused options stop
// the start-up with their lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/front/zelsim_mount.h"

namespace {

using zelfs::testing::mount_zelsim_args;
using zelfs::testing::mounts_line;
using zelfs::testing::process_ended;
using zelfs::testing::wait_until;
using zelfs::testing::Zelsim;
using zelfs::testing::ZelsimMount;

// Runs real mounts against a simulated store and judges them by exit status, mount log, the cache
// directory on disk and the store's request log. Each engine or refused option gets a fresh
// temporary directory, so nothing left by one pass can help the next, while the store and its log
// are shared by all passes of a test. A start has to succeed before files are used, and a mount
// has to be gone before another can take its directory.
TEST(MountDiskCache, TheCacheDirectoryIsPreparedWithEitherEngine) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    for (const char* engine : {"psync", "libaio"}) {
        SCOPED_TRACE(engine);
        TempDir dir;
        const std::string cache = dir.sub("cache");
        // The vcpu count is given with psync too, so the option must be accepted whichever engine
        // is chosen.
        ZelsimMount mount(zelsim, {"--disk_data_cache_dir=" + cache, "--disk_data_cache_size=1G",
                                   std::string("--disk_data_cache_io_engine=") + engine, "--libaio_vcpu_count=2"});
        ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
        EXPECT_TRUE(contains(mount.log(), "Enable disk cache, cache dir " + cache + ", cache size 1G")) << mount.log();
        struct stat st;
        ASSERT_EQ(::stat(cache.c_str(), &st), 0);
        // The mask keeps the setuid, setgid and sticky bits, so equality means access for the
        // owner alone and none of those bits set.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::stat((cache + "/tmp").c_str(), &st), 0);
        // A failing stat is the wanted result: the start-up leaves no probe file in tmp.
        EXPECT_NE(::stat((cache + "/tmp/.zelfs2_xattr_probe").c_str(), &st), 0);

        // Files written and read back through the mount.
        const std::string text = std::string("cached through ") + engine;
        { std::ofstream(mount.path("f.txt")) << text; }
        EXPECT_EQ(read_file(mount.path("f.txt")), text);
        EXPECT_TRUE(mount.unmount()) << mount.log();
    }
}

// The ranged GETs of one object of the bucket "demo".
size_t gets_of(const Zelsim& zelsim, const std::string& name) {
    size_t n = 0;
    // Each comparison adds 0 or 1. The whole target must match, so a request with a query string
    // is not counted, and the count covers the log since the store started; callers compare two
    // counts.
    for (const auto& r : zelsim.requests()) n += r.method == "GET" && r.target == "http://demo.zel.test/" + name;
    return n;
}

// A mount after a restart takes the cache directory over and reads what the
// earlier mount cached from it, with either engine; while it runs no other
// mount can use the directory.
TEST(MountDiskCache, ARestartedMountReadsTheCachedBytesWithoutAGet) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    std::string data(3 * 1024 * 1024 + 4321, '\0');
    // Neighbouring bytes differ by 7 letters modulo 23 and neighbouring 4096-byte pages by 15:
    // byte 0 is 'a', byte 4096 is 'p' (28673 % 23 = 15). Swapped neighbouring pages therefore fail
    // the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7 + i / 4096) % 23);
    {
        // This mount has no cache directory, so the write leaves nothing in the ones tested below.
        ZelsimMount writer(zelsim);
        ASSERT_EQ(writer.start().status, 0) << writer.log();
        { std::ofstream(writer.path("f.bin"), std::ios::binary) << data; }
        EXPECT_TRUE(writer.unmount()) << writer.log();
    }
    for (const char* engine : {"psync", "libaio"}) {
        SCOPED_TRACE(engine);
        TempDir dir;
        const std::string cache = dir.sub("cache");
        const std::vector<std::string> args = {"--disk_data_cache_dir=" + cache, "--disk_data_cache_size=1G",
                                               std::string("--disk_data_cache_io_engine=") + engine};
        // The second engine starts with the first one's GETs already in the log.
        const size_t before = gets_of(zelsim, "f.bin");
        {
            ZelsimMount first(zelsim, args);
            ASSERT_EQ(first.start().status, 0) << first.start().err << first.log();
            EXPECT_EQ(read_file(first.path("f.bin")), data);
            EXPECT_TRUE(first.unmount()) << first.log();
        }
        const size_t filled = gets_of(zelsim, "f.bin");
        // Without this the equal counts below would prove nothing, as the first read might never
        // have reached the store.
        EXPECT_GT(filled, before);

        ZelsimMount restarted(zelsim, args);
        ASSERT_EQ(restarted.start().status, 0) << restarted.start().err << restarted.log();
        EXPECT_EQ(read_file(restarted.path("f.bin")), data);
        EXPECT_EQ(gets_of(zelsim, "f.bin"), filled) << restarted.log();

        // Same arguments while the restarted mount still runs, so only the directory being in use
        // can refuse it.
        ZelsimMount second(zelsim, args);
        EXPECT_EQ(second.start().status, 1) << second.log();
        EXPECT_TRUE(contains(second.log(), "Cache dir " + cache + " is used by another mount")) << second.log();
        EXPECT_EQ(mounts_line(second.path()), "");
        // The refused mount must not have disturbed the one that holds the directory.
        EXPECT_TRUE(restarted.unmount()) << restarted.log();
    }
}

TEST(MountDiskCache, RefusedCacheOptionsStopTheStartUp) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    // Each case breaks one option and keeps the other valid, so the message can have only one
    // cause.
    struct Case {
        std::string size;
        std::string extra;
        std::string message;
    } cases[] = {
        {"0", "--prefetch_concurrency=8", "Disk cache size must be at least 1GB, got 0 bytes"},
        {"1G", "--prefetch_concurrency=0", "prefetch_concurrency must be greater than 0 for disk cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        const std::string cache = dir.sub("cache");
        ZelsimMount mount(zelsim, {"--disk_data_cache_dir=" + cache, "--disk_data_cache_size=" + c.size, c.extra});
        EXPECT_EQ(mount.start().status, 1) << mount.log();
        // Equality, not a search: stderr holds these two lines and nothing more.
        EXPECT_EQ(mount.start().err, "ERROR: " + c.message +
                                         "\nERROR: failed to mount zelfs2, see more details in log dir: " +
                                         mount.log_dir() + "\n");
        EXPECT_TRUE(contains(mount.log(), c.message)) << mount.log();
        EXPECT_TRUE(contains(mount.log(),
                             "Failed to initial disk cache, cache dir " + cache + ", cache size " + c.size))
            << mount.log();
        EXPECT_EQ(mounts_line(mount.path()), "");
        // The daemon may still be exiting when the start reports failure, so its end is waited
        // for.
        EXPECT_TRUE(wait_until([&] { return process_ended(mount.daemon_pid()); }));
    }
}

}  // namespace
