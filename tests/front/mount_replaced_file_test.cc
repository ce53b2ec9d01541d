// A file that another client replaces while `zelfs2 mount` has it open and
// reads it: every read gives the old version's bytes or fails with EIO, each
// failed read costing one GET of the file (zelsim's request log counts them),
// until the mount learns of the new version (here: another open, with
// close-to-open on); the reads then give the new version, and cache it. Over
// the memory cache with read-ahead and over a disk cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/front/zelsim_mount.h"
#include "tests/support/file_bytes.h"

namespace {

using zelfs::testing::byte_pattern;
using zelfs::testing::LoggedRequest;
using zelfs::testing::mount_zelsim_args;
using zelfs::testing::write_whole_file;
using zelfs::testing::Zelsim;
using zelfs::testing::ZelsimMount;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kReadSize = kMiB;
// The file's chunks of read-ahead: at most one GET each after the change.
constexpr size_t kChunkGets = 2;

// The ranged GETs of `key` logged after the first `from` requests.
size_t gets_of(const Zelsim& zelsim, const std::string& key, size_t from) {
    const std::vector<LoggedRequest> all = zelsim.requests();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i) {
        n += all[i].method == "GET" && all[i].target == "http://demo.zel.test/" + key &&
             all[i].header("Range");
    }
    return n;
}

// One read of up to kReadSize bytes at `offset` into `out`, without the
// kernel's page cache: pread's result, errno set when it failed.
ssize_t pread_direct(int fd, size_t offset, std::string* out) {
    static thread_local std::vector<char> space(kReadSize + 4096);
    char* buf =
        reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(space.data()) + 4095) & ~uintptr_t(4095));
    const ssize_t n = ::pread(fd, buf, kReadSize, off_t(offset));
    if (n > 0) out->assign(buf, size_t(n));
    return n;
}

// The bytes of one such read, or "<error text>".
std::string read_at(int fd, size_t offset) {
    std::string out;
    if (pread_direct(fd, offset, &out) < 0) return "<" + std::string(strerror(errno)) + ">";
    return out;
}

// The file from its start to the end or the first failed read.
std::string read_all(int fd) {
    std::string out, piece;
    while (pread_direct(fd, out.size(), &piece) > 0) out += piece;
    return out;
}

// A descriptor closed when it goes out of scope, so that a failed test
// leaves nothing open on the mount it unmounts.
struct Descriptor {
    explicit Descriptor(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_DIRECT)) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

TEST(MountReplacedFile, ReadsFailRatherThanMixVersionsUntilTheMountLearnsTheNewOne) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    TempDir local;
    // The other client.
    ZelsimMount writer(zelsim);
    ASSERT_EQ(writer.start().status, 0) << writer.start().err << writer.log();
    // Two chunks of read-ahead and a tail.
    const std::string v1 = byte_pattern(16 * kMiB + 123);
    const std::string same_size = byte_pattern(int64_t(v1.size()), 9), smaller = byte_pattern(2 * kMiB + 4321, 5);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const std::string* v2;
    };
    const std::vector<Case> cases = {
        {"memory cache", {"--close_to_open=true"}, &same_size},
        // Ranges of the old version past the new one's end: no bytes at all.
        {"memory cache, a smaller version", {"--close_to_open=true"}, &smaller},
        {"disk cache",
         {"--close_to_open=true", "--disk_data_cache_dir=" + local.sub("cache"), "--disk_data_cache_size=1G"},
         &same_size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& v2 = *c.v2;
        ASSERT_TRUE(write_whole_file(writer.path("f"), v1)) << writer.log();
        ZelsimMount mount(zelsim, c.args);
        ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
        const Descriptor open_all_along(mount.path("f"));
        const int fd = open_all_along.fd;
        ASSERT_GE(fd, 0) << strerror(errno);
        size_t offset = 0;
        // The third read starts read-ahead.
        for (; offset < 3 * kMiB; offset += kReadSize) {
            ASSERT_TRUE(read_at(fd, offset) == v1.substr(offset, kReadSize));
        }

        ASSERT_TRUE(write_whole_file(writer.path("f"), v2)) << writer.log();
        const size_t mark = zelsim.requests().size();
        size_t failed = 0;
        for (; offset < v1.size(); offset += kReadSize) {
            const std::string got = read_at(fd, offset);
            if (got == "<" + std::string(strerror(EIO)) + ">") {
                ++failed;
                continue;
            }
            ASSERT_TRUE(got == v1.substr(offset, kReadSize))
                << "at " << offset << ": " << got.size() << " bytes, "
                << (offset < v2.size() && got == v2.substr(offset, kReadSize) ? "the new version's"
                                                                              : "neither version's")
                << mount.log();
        }
        // The tail of the file was never fetched before the change.
        EXPECT_GE(failed, 1u);
        EXPECT_LE(gets_of(zelsim, "f", mark), failed + kChunkGets) << mount.log();

        // Another open asks the service: the mount learns of the new version,
        // and so does the descriptor open all along.
        const Descriptor reopened(mount.path("f"));
        ASSERT_GE(reopened.fd, 0) << strerror(errno);
        for (const int d : {fd, reopened.fd}) {
            EXPECT_TRUE(read_all(d) == v2) << mount.log();
            // Cached as any other version.
            ASSERT_TRUE(read_at(d, 0) == v2.substr(0, kReadSize));
            const size_t again = zelsim.requests().size();
            ASSERT_TRUE(read_at(d, 0) == v2.substr(0, kReadSize));
            EXPECT_EQ(gets_of(zelsim, "f", again), 0u);
        }
    }
    EXPECT_TRUE(writer.unmount()) << writer.log();
}

}  // namespace
