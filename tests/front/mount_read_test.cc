// Reading a large file through `zelfs2 mount` of a zelsim bucket, as a user
// does with cmp: the bytes arrive whole and in order, and the request log
// shows a sequential read served by read-ahead chunks rather than by one
// GET per read block, over the memory cache, over a disk cache, and through
// the ring of recycled blocks that a file larger than the memory cache keeps
// is read through, with the kernel's read-ahead of the mount raised to what
// the mount asks for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/front/zelsim_mount.h"
#include "tests/support/file_bytes.h"

namespace {

using zelfs::testing::byte_pattern;
using zelfs::testing::mount_zelsim_args;
using zelfs::testing::run_shell;
using zelfs::testing::shell_quoted;
using zelfs::testing::write_whole_file;
using zelfs::testing::Zelsim;
using zelfs::testing::ZelsimMount;

constexpr uint64_t kMiB = 1 << 20;
// The defaults: a refill of a missed read takes one block, read-ahead a chunk.
constexpr uint64_t kReadBlock = kMiB;
// Five chunks and a tail.
constexpr uint64_t kFileSize = 40 * kMiB + 12345;
// Larger than a ring for the kernel's read-ahead of 64 MiB (twice that and
// a chunk): a stream of it recycles blocks.
constexpr uint64_t kRingFileSize = 160 * kMiB + 12345;

// The length of each ranged GET of the bucket's key after the first `from`
// requests.
std::vector<uint64_t> get_lengths(const Zelsim& zelsim, const std::string& key, size_t from) {
    const auto all = zelsim.requests();
    std::vector<uint64_t> out;
    for (size_t i = from; i < all.size(); ++i) {
        const std::string* range = all[i].header("Range");
        if (all[i].method != "GET" || all[i].target != "http://demo.zel.test/" + key || !range) continue;
        uint64_t first = 0, last = 0;
        if (std::sscanf(range->c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) == 2) {
            out.push_back(last + 1 - first);
        }
    }
    return out;
}

// The read-ahead the kernel applies to the files of the mount at `path`.
std::string read_ahead_kb_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "no mount";
    return read_file("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                     "/read_ahead_kb");
}

TEST(MountRead, ALargeFileReadInSequenceArrivesWholeFromPrefetchedChunks) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    TempDir local;
    const std::pair<const char*, uint64_t> files[] = {{"large", kFileSize}, {"larger", kRingFileSize}};
    {
        ZelsimMount writer(zelsim);
        ASSERT_EQ(writer.start().status, 0) << writer.start().err << writer.log();
        for (const auto& [name, size] : files) {
            ASSERT_TRUE(write_whole_file(local.sub(name), byte_pattern(int64_t(size))));
            ASSERT_EQ(run_shell("cp " + shell_quoted(local.sub(name)) + " " + shell_quoted(writer.path(name))), 0)
                << writer.log();
        }
        ASSERT_TRUE(writer.unmount()) << writer.log();
    }

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* file;
        uint64_t size;
        bool ring;
    };
    const std::vector<Case> cases = {
        {"memory cache", {}, "large", kFileSize, false},
        {"disk cache", {"--disk_data_cache_dir=" + local.sub("cache"), "--disk_data_cache_size=1G"}, "large",
         kFileSize, false},
        // One chunk in flight per file: the memory cache keeps 24 MiB of a file.
        {"ring", {"--prefetch_concurrency_per_file=1", "--log_level=debug"}, "larger", kRingFileSize, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh mount: nothing of the file is cached by it or the kernel.
        ZelsimMount mount(zelsim, c.args);
        ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
        const size_t mark = zelsim.requests().size();
        EXPECT_EQ(run_shell("cmp " + shell_quoted(local.sub(c.file)) + " " + shell_quoted(mount.path(c.file))), 0)
            << mount.log();
        EXPECT_EQ(mount.log().find(" reads through a ring of ") != std::string::npos, c.ring);
        const std::vector<uint64_t> gets = get_lengths(zelsim, c.file, mark);
        uint64_t fetched = 0, prefetched = 0;
        for (uint64_t n : gets) {
            fetched += n;
            if (n > kReadBlock) prefetched += n;
        }
        // Every byte, most of them in GETs larger than a read block, so in far
        // fewer GETs than blocks. A refill spans blocks that are cached
        // already between missing ones (a read across the end of the last
        // chunk, a chunk overtaken by the reads): a few come twice.
        EXPECT_GE(fetched, c.size);
        EXPECT_LT(fetched, c.size + c.size / 4);
        EXPECT_GE(prefetched, c.size / 2);
        EXPECT_LT(gets.size(), c.size / kReadBlock / 2);
        EXPECT_EQ(read_ahead_kb_of(mount.path()), "65536\n");  // 64 MiB
        EXPECT_TRUE(mount.unmount()) << mount.log();
    }
}

}  // namespace
