/*
 * Checks the defaults that IStream gives to derived streams, and above all readall, which collects
 * a stream into one growing heap buffer. StringStream supplies short reads and a read error on
 * demand. On failure readall returns the byte count negated, with the cause in errno.
 */
#include "keltan/common/stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/keltan/common/alog_test_util.h"

namespace {

// A stream over a string that returns at most `chunk` bytes per read and
// fails with EIO after `fail_after` bytes when that is set.
class StringStream : public IStream {
public:
    StringStream(std::string data, size_t chunk, size_t fail_after = SIZE_MAX)
        : _data(std::move(data)), _chunk(chunk), _fail_after(fail_after) {}
    int close() override { return 0; }
    ssize_t read(void* buf, size_t count) override {
        if (_pos >= _fail_after) {
            errno = EIO;
            return -1;
        }
        // The check above keeps the last difference from wrapping. With 50 bytes, a chunk of 10
        // and a failure after 30, three reads give 10 bytes each and the fourth fails. At the end
        // of the data n is 0, which signals end of stream.
        size_t n = std::min({count, _chunk, _data.size() - _pos, _fail_after - _pos});
        memcpy(buf, _data.data() + _pos, n);
        _pos += n;
        return n;
    }
    ssize_t readv(const iovec*, int) override { return -1; }
    ssize_t write(const void*, size_t count) override { return count; }
    ssize_t writev(const iovec*, int) override { return -1; }

private:
    std::string _data;
    size_t _chunk, _pos = 0, _fail_after;
};

// The buffer from readall is released with free, so the default deleter of unique_ptr would not
// do.
struct Freed {
    void operator()(void* p) const { free(p); }
};

TEST(StreamTest, DefaultBehaviours) {
    StringStream s("", 1);
    EXPECT_EQ(s.shutdown(ShutdownHow::ReadWrite), 0);
    errno = 0;
    EXPECT_EQ(s.timeout(), UINT64_MAX);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    s.timeout(5);
    EXPECT_EQ(errno, ENOSYS);
}

TEST(StreamTest, ReadAllGrowsToWholeContent) {
    std::string text(1000, 'z');
    text[999] = 'e';
    // Seven bytes per read take 143 reads for 1000 bytes, and the buffer of 16 must grow on the
    // way. The differing last byte shows that the tail arrived.
    StringStream s(text, 7);
    auto r = s.readall(4096, 16);
    std::unique_ptr<void, Freed> owned(r.ptr);
    ASSERT_EQ(r.size, 1000);
    EXPECT_EQ(std::string(static_cast<char*>(r.ptr), r.size), text);
}

bool logged(CaptureLogOutput& out, const std::string& text) {
    for (const auto& line : out.texts())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(StreamTest, ReadAllLimitIsExclusive) {
    CaptureLogOutput log;
    ScopedLogger scoped(default_logger, &log, ALOG_DEBUG);
    StringStream full(std::string(100, 'a'), 100);
    errno = 0;
    auto r = full.readall(100, 100);
    std::unique_ptr<void, Freed> owned(r.ptr);
    EXPECT_EQ(r.size, -100);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_TRUE(logged(log, "content size in stream exceeds upper limit 100\n"));

    StringStream fits(std::string(99, 'a'), 100);
    auto ok = fits.readall(100, 100);
    std::unique_ptr<void, Freed> owned_ok(ok.ptr);
    EXPECT_EQ(ok.size, 99);
}

TEST(StreamTest, ReadAllFromEmptyInitialBuffer) {
    StringStream s("abc", 2);
    // Growth cannot rest on multiplying the current size, as 0 would stay 0.
    auto r = s.readall(1024, 0);
    std::unique_ptr<void, Freed> owned(r.ptr);
    EXPECT_EQ(r.size, 3);
}

TEST(StreamTest, ReadAllReportsBytesBeforeReadError) {
    CaptureLogOutput log;
    ScopedLogger scoped(default_logger, &log, ALOG_DEBUG);
    StringStream s(std::string(50, 'a'), 10, 30);
    errno = 0;
    auto r = s.readall(1024, 8);
    std::unique_ptr<void, Freed> owned(r.ptr);
    EXPECT_EQ(r.size, -30);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(logged(log, "failed to read from stream errno=5(Input/output error)"));
}

}  // namespace
