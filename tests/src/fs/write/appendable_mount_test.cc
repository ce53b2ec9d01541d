// Files written as appendable objects through a real FUSE mount of a bucket
// on the emulator: another process follows a file while it is written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "tests/src/fs/seq_writer_fixture.h"
#include "tests/support/fuse_mount.h"

namespace ZelFileSystem {
namespace {

using testing::MiB;
using zelfs::testing::FuseMount;

// The follower's buffer: static, since the forked child must not allocate.
char follower_buffer[4 << 20];

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A forked process that holds the file open for reading, bypassing the page
// cache, and on each request reads on from where it stopped to the end of the
// file; it answers with the count and the bytes.
class Follower {
public:
    explicit Follower(const std::string& path) {
        int ask[2], answer[2];
        if (::pipe(ask) != 0 || ::pipe(answer) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ask[1]);
            ::close(answer[0]);
            const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
            char c;
            while (fd >= 0 && ::read(ask[0], &c, 1) == 1) {
                uint64_t got = 0;
                for (ssize_t n; (n = ::read(fd, follower_buffer + got, sizeof(follower_buffer) - got)) > 0;) {
                    got += uint64_t(n);
                }
                if (!write_all(answer[1], reinterpret_cast<const char*>(&got), sizeof(got)) ||
                    !write_all(answer[1], follower_buffer, got)) {
                    break;
                }
            }
            ::_exit(fd >= 0 ? 0 : 1);
        }
        ::close(ask[0]);
        ::close(answer[1]);
        ask_ = ask[1];
        answer_ = answer[0];
    }
    ~Follower() {
        ::close(ask_);
        ::close(answer_);
        if (pid_ > 0) {
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }

    // The bytes the follower read this time, or "<none>" when it gave no
    // answer within a generous deadline.
    std::string read_on() {
        if (!write_all(ask_, "r", 1)) return "<none>";
        uint64_t count = 0;
        if (!read_exactly(reinterpret_cast<char*>(&count), sizeof(count))) return "<none>";
        std::string out(count, '\0');
        if (!read_exactly(out.data(), count)) return "<none>";
        return out;
    }

private:
    bool read_exactly(char* to, size_t size) {
        while (size > 0) {
            pollfd p{answer_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) != 1) return false;
            const ssize_t n = ::read(answer_, to, size);
            if (n <= 0) return false;
            to += n;
            size -= size_t(n);
        }
        return true;
    }

    pid_t pid_ = -1;
    int ask_ = -1, answer_ = -1;
};

// Reads straight from the store, or through the files' data caches.
class AppendableMountTest : public testing::SeqWriterTest, public ::testing::WithParamInterface<bool> {};

// The follower reads each piece as soon as it is written: bytes of whole
// buffers from the store, the rest from the writer, before any flush.
TEST_P(AppendableMountTest, AnotherProcessFollowsAFileBeingWritten) {
    ZelFsOptions o;
    o.enable_appendable_object = true;
    make(MiB, true, o, GetParam());
    FuseMount mnt(fs);
    ASSERT_TRUE(mnt.ok());
    const std::string path = mnt.path("log");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    Follower follower(path);

    const std::string first = byte_pattern(MiB + MiB / 2, 1), second = byte_pattern(MiB, 2), third = "the end\n";
    ASSERT_TRUE(write_all(fd, first.data(), first.size()));
    const size_t mark = request_mark();
    EXPECT_TRUE(follower.read_on() == first);
    // The stored first buffer came from the store, the rest did not.
    EXPECT_FALSE(requests_after(mark, "GET").empty());
    EXPECT_EQ(get("log").size(), MiB);

    ASSERT_TRUE(write_all(fd, second.data(), second.size()));
    EXPECT_TRUE(follower.read_on() == second);
    ASSERT_TRUE(write_all(fd, third.data(), third.size()));
    EXPECT_EQ(follower.read_on(), third);

    ASSERT_EQ(::close(fd), 0) << strerror(errno);
    EXPECT_EQ(follower.read_on(), "");
    EXPECT_TRUE(get("log") == first + second + third);
}

INSTANTIATE_TEST_SUITE_P(Readers, AppendableMountTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Cached" : "Direct"; });

}  // namespace
}  // namespace ZelFileSystem
