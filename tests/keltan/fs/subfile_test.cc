/*
 * Exercises a wrapper that exposes a fixed byte range of another file. The fixture writes 300
 * patterned bytes and opens a window of 50 bytes at offset 100, then compares what passes through
 * it with the pattern or with the whole file. Positioned calls are shifted by the window's start
 * and cut at its end, while stream calls, lseek and fstat act on the wrapped file as it is. A flag
 * given at creation settles whether the wrapper owns that file.
 */
#include "keltan/fs/subfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "keltan/fs/localfs.h"
#include "tests/keltan/fs/runtime_scope.h"
#include "tests/keltan/fs/temp_dir.h"

namespace {

using keltan::fs::IFile;

// The letters repeat every 26 bytes, so a missing shift is visible: byte 0 is 'a', but byte 100 is
// 'w', as 100 % 26 is 22.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
    return s;
}

class SubFileTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so `sub` and the file it owns go first and the
    // runtime last.
    RuntimeScope runtime;
    TempDir dir;
    std::string content = pattern(300);
    IFile* file = nullptr;
    std::unique_ptr<IFile> sub;  // bytes 100 to 150 of `file`

    void SetUp() override {
        int fd = ::open((dir / "f").c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_EQ(::write(fd, content.data(), content.size()), 300);
        file = new_localfile_adaptor(fd, keltan::fs::ioengine_psync);
        // Passing true hands `file` to `sub`; the raw pointer stays only as a view of the whole
        // file and must not be deleted.
        sub.reset(keltan::fs::new_subfile(file, 100, 50, true));
    }
};

// Every positioned read form, with the same window rules.
using ReadForm = std::function<ssize_t(IFile*, char*, size_t, off_t)>;

TEST_F(SubFileTest, EveryPositionedReadKeepsToTheWindow) {
    struct Form {
        const char* name;
        ReadForm read;
    } forms[] = {
        {"pread", [](IFile* f, char* b, size_t n, off_t at) { return f->pread(b, n, at); }},
        {"preadv",
         [](IFile* f, char* b, size_t n, off_t at) {
             // Two entries make the cut work across a vector: 10 bytes at 45 split into 5 and 5,
             // and only the first receives data.
             struct iovec iov[2] = {{b, n / 2}, {b + n / 2, n - n / 2}};
             return f->preadv(iov, 2, at);
         }},
        {"preadv_mutable",
         [](IFile* f, char* b, size_t n, off_t at) {
             struct iovec iov[2] = {{b, n / 2}, {b + n / 2, n - n / 2}};
             return f->preadv_mutable(iov, 2, at);
         }},
        {"preadv2",
         [](IFile* f, char* b, size_t n, off_t at) {
             struct iovec iov = {b, n};
             return f->preadv2(&iov, 1, at, 0);
         }},
        {"preadv2_mutable",
         [](IFile* f, char* b, size_t n, off_t at) {
             struct iovec iov = {b, n};
             return f->preadv2_mutable(&iov, 1, at, 0);
         }},
    };
    // Positions count from the window's start. At 45 only 5 of 10 bytes remain, at 50 or beyond
    // the result is 0 as at the end of a file, and a negative position is an error.
    struct Case {
        off_t pos;
        size_t count;
        ssize_t result;
    } cases[] = {{0, 10, 10}, {40, 10, 10}, {45, 10, 5}, {0, 100, 50}, {50, 10, 0}, {60, 10, 0}, {-1, 10, -1}};
    for (const Form& form : forms) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << form.name << " at " << c.pos << " for " << c.count);
            std::string buf(c.count, '\0');
            errno = 0;
            EXPECT_EQ(form.read(sub.get(), buf.data(), c.count, c.pos), c.result);
            if (c.result > 0) {
                EXPECT_EQ(buf.substr(0, c.result), content.substr(100 + c.pos, c.result));
            }
            if (c.result < 0) {
                EXPECT_EQ(errno, EINVAL);
            }
        }
    }
}

TEST_F(SubFileTest, EveryPositionedWriteKeepsToTheWindow) {
    std::string data(100, 'X');
    struct iovec iov[2] = {{data.data(), 30}, {data.data() + 30, 70}};
    EXPECT_EQ(sub->pwrite(data.data(), 100, 40), 10);
    // From 20 there is room for 30 bytes, exactly the first entry, so the second is dropped; from
    // 0 the next call takes 30 and then 20 of the 70.
    EXPECT_EQ(sub->pwritev(iov, 2, 20), 30);
    EXPECT_EQ(sub->pwritev2(iov, 2, 0, 0), 50);
    struct iovec one = {data.data(), 100};
    EXPECT_EQ(sub->pwritev_mutable(&one, 1, 49), 1);
    // Set up afresh because the mutable form may have changed the entry.
    one = {data.data(), 100};
    EXPECT_EQ(sub->pwritev2_mutable(&one, 1, 50, 0), 0);
    EXPECT_EQ(sub->pwritev2(iov, 2, -5, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sub->pwrite(data.data(), 1, -1), -1);

    // The accepted writes together cover the whole window, so any difference outside bytes 100 to
    // 149 means one of them leaked.
    std::string expected = content;
    expected.replace(100, 50, std::string(50, 'X'));
    std::string got(300, '\0');
    EXPECT_EQ(file->pread(got.data(), 300, 0), 300);
    EXPECT_EQ(got, expected);
}

TEST_F(SubFileTest, OtherCallsReachTheWrappedFileUnchanged) {
    struct stat st;
    EXPECT_EQ(sub->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 300);
    // Not shifted: 5 means byte 5 of the wrapped file, not byte 105, and the read that follows
    // starts there.
    EXPECT_EQ(sub->lseek(5, SEEK_SET), 5);
    char buf[3];
    EXPECT_EQ(sub->read(buf, 3), 3);  // the wrapped file's own position
    EXPECT_EQ(std::string(buf, 3), content.substr(5, 3));
}

TEST(SubFileOwnership, WithoutOwnershipTheWrappedFileOutlivesIt) {
    RuntimeScope runtime;
    TempDir dir;
    std::unique_ptr<IFile> file(
        open_localfile_adaptor((dir / "f").c_str(), O_CREAT | O_RDWR, 0644, keltan::fs::ioengine_psync));
    ASSERT_NE(file, nullptr);
    {
        std::unique_ptr<IFile> sub(keltan::fs::new_subfile(file.get(), 0, 10, false));
        // With false, neither this close nor the destruction of `sub` may touch the file, which
        // `file` still owns and frees.
        EXPECT_EQ(sub->close(), 0);
    }
    EXPECT_EQ(file->pwrite("abc", 3, 0), 3);  // still open
}

}  // namespace
