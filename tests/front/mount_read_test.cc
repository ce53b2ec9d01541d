// Reading a large file in sequence through `zelfs2 mount` of a zelsim
// bucket: the bytes arrive whole and in order, and the request log shows a
// sequential read served by read-ahead chunks rather than by one GET per read
// block, over the memory cache, over a disk cache, and through the ring of
// recycled blocks that a file larger than the memory cache keeps is read
// through, with the kernel's read-ahead of the mount raised to what the
// mount asks for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/front/zelsim_mount.h"
#include "tests/support/file_bytes.h"

namespace {

using zelfs::testing::byte_pattern;
using zelfs::testing::mount_zelsim_args;
using zelfs::testing::pread_all;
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

// The file at `path` read one block after another, with the kernel's own
// read-ahead off for the descriptor unless asked for. The kernel's read-ahead
// sends a reader's requests far ahead and in any order, so how many of them
// outrun the mount's chunks, each then fetching its own block, depends on how
// fast the machine is; one read at a time the mount sees a plain sequential
// reader. A ring is there for the kernel's read-ahead, and refills whole
// chunks however its requests come.
std::string read_in_sequence(const std::string& path, bool kernel_read_ahead) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<" + std::string(strerror(errno)) + ">";
    if (!kernel_read_ahead) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::string data = pread_all(fd);
    ::close(fd);
    return data;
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
    const std::pair<const char*, std::string> files[] = {{"large", byte_pattern(int64_t(kFileSize))},
                                                         {"larger", byte_pattern(int64_t(kRingFileSize))}};
    {
        ZelsimMount writer(zelsim);
        ASSERT_EQ(writer.start().status, 0) << writer.start().err << writer.log();
        for (const auto& [name, content] : files) {
            ASSERT_TRUE(write_whole_file(local.sub(name), content));
            ASSERT_EQ(run_shell("cp " + shell_quoted(local.sub(name)) + " " + shell_quoted(writer.path(name))), 0)
                << writer.log();
        }
        ASSERT_TRUE(writer.unmount()) << writer.log();
    }

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int file;
        bool ring;
    };
    const std::vector<Case> cases = {
        {"memory cache", {}, 0, false},
        {"disk cache", {"--disk_data_cache_dir=" + local.sub("cache"), "--disk_data_cache_size=1G"}, 0, false},
        // One chunk in flight per file: the memory cache keeps 24 MiB of a file.
        {"ring", {"--prefetch_concurrency_per_file=1", "--log_level=debug"}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& [name, content] = files[c.file];
        const uint64_t size = content.size();
        // A fresh mount: nothing of the file is cached by it or the kernel.
        ZelsimMount mount(zelsim, c.args);
        ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
        const size_t mark = zelsim.requests().size();
        EXPECT_TRUE(read_in_sequence(mount.path(name), c.ring) == content) << mount.log();
        EXPECT_EQ(mount.log().find(" reads through a ring of ") != std::string::npos, c.ring);
        const std::vector<uint64_t> gets = get_lengths(zelsim, name, mark);
        uint64_t fetched = 0, prefetched = 0;
        for (uint64_t n : gets) {
            fetched += n;
            if (n > kReadBlock) prefetched += n;
        }
        // Every byte, most of them in GETs larger than a read block, so in far
        // fewer GETs than blocks. A refill spans blocks that are cached
        // already between missing ones: a few may come twice.
        EXPECT_GE(fetched, size);
        EXPECT_LT(fetched, size + size / 4);
        EXPECT_GE(prefetched, size / 2);
        EXPECT_LT(gets.size(), size / kReadBlock / 2);
        EXPECT_EQ(read_ahead_kb_of(mount.path()), "65536\n");  // 64 MiB
        EXPECT_TRUE(mount.unmount()) << mount.log();
    }
}

}  // namespace
