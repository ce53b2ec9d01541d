/*
 * Drives the libaio and POSIX aio wrappers with requests made from keltan threads, against a real
 * file and a pipe. The fixture fills each block of its file with a letter derived from the block's
 * number, so the bytes that come back show which offset was read. A RuntimeScope must be alive in
 * the OS thread that makes the requests, and the libaio tests give it the queue depth they want to
 * work under. Tests skip themselves where the file system has no O_DIRECT or where the build
 * cannot check POSIX aio or a forked child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "keltan/fs/aio_wrapper.h"
#include "keltan/thread/reset_handle.h"
#include "keltan/thread/thread.h"
#include "tests/keltan/fs/aligned_buffer.h"
#include "tests/keltan/fs/runtime_scope.h"
#include "tests/keltan/fs/temp_dir.h"
#include "tests/support/sanitizer_limits.h"

namespace {

constexpr size_t kBlock = 4096;

// A file of `blocks` blocks, block i filled with the byte 'A' + i % 26.
class AioFile : public ::testing::Test {
protected:
    // The letters repeat after 26 blocks: block 25 holds 'Z' and block 26 holds 'A' again.
    static constexpr int kBlocks = 64;

    // Writes through a buffered descriptor of its own and leaves fd_ at -1, so each test opens the
    // file with the flags it needs.
    void SetUp() override {
        int fd = ::open(path().c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < kBlocks; ++i) {
            auto block = aligned_buffer(kBlock, 'A' + i % 26);
            ASSERT_EQ(::pwrite(fd, block.get(), kBlock, i * kBlock), (ssize_t)kBlock);
        }
        ::close(fd);
    }
    // A test that closes fd_ itself has to set it back to -1, or the number would be closed a
    // second time here.
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string path() const { return dir / "data"; }
    // O_DIRECT when the file system has it; false (and skip) otherwise.
    bool open_direct(int flags = O_RDWR) {
        // An earlier descriptor in fd_ is overwritten, not closed, so a test that opens repeatedly
        // closes it first.
        fd_ = ::open(path().c_str(), flags | O_DIRECT);
        return fd_ >= 0;
    }

    TempDir dir;
    int fd_ = -1;
};

// This is a macro because GTEST_SKIP returns from the function it stands in, which has to be the
// test body. Without arguments it opens with O_RDWR.
#define REQUIRE_DIRECT(...) \
    if (!open_direct(__VA_ARGS__)) GTEST_SKIP() << "no O_DIRECT on the file system of " << dir.path()

TEST(LibaioInit, DepthBelowOneIsRefusedAndASecondInitKeepsTheFirst) {
    RuntimeScope runtime;
    EXPECT_EQ(libaio_wrapper_init(0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(libaio_wrapper_init(-3), -1);
    EXPECT_EQ(libaio_wrapper_init(5000), 0);
    EXPECT_EQ(libaio_wrapper_init(64), 0);
    // Shutting down twice is accepted, and the engine can be started again afterwards.
    EXPECT_EQ(libaio_wrapper_fini(), 0);
    EXPECT_EQ(libaio_wrapper_fini(), 0);
    EXPECT_EQ(libaio_wrapper_init(), 0);
}

TEST_F(AioFile, DirectReadsAndWritesThroughLibaio) {
    RuntimeScope runtime(kDefaultLibaioQueueDepth);
    REQUIRE_DIRECT();
    auto buf = aligned_buffer(2 * kBlock);
    // Two blocks from block 3 on: 'A' + 3 is 'D' and 'A' + 4 is 'E'.
    EXPECT_EQ(libaio_pread(fd_, buf.get(), 2 * kBlock, 3 * kBlock), (ssize_t)(2 * kBlock));
    EXPECT_EQ(buf[0], 'D');
    EXPECT_EQ(buf[kBlock], 'E');

    auto out = aligned_buffer(kBlock, 'z');
    // Block 5 changes from 'F' to 'z', so the vector read from block 4 finds 'E' in its first
    // piece and 'z' in its second. Looking at the last byte of b shows that the second piece was
    // filled to its end.
    EXPECT_EQ(libaio_pwrite(fd_, out.get(), kBlock, 5 * kBlock), (ssize_t)kBlock);
    auto a = aligned_buffer(kBlock), b = aligned_buffer(kBlock);
    struct iovec iov[2] = {{a.get(), kBlock}, {b.get(), kBlock}};
    EXPECT_EQ(libaio_preadv(fd_, iov, 2, 4 * kBlock), (ssize_t)(2 * kBlock));
    EXPECT_EQ(a[0], 'E');
    EXPECT_EQ(b[kBlock - 1], 'z');

    struct iovec outv[2] = {{out.get(), kBlock}, {a.get(), kBlock}};
    // The offset is the old end of the file, so this write grows it from 64 to 66 blocks. Buffer a
    // still holds the 'E' block read above.
    EXPECT_EQ(libaio_pwritev(fd_, outv, 2, kBlocks * kBlock), (ssize_t)(2 * kBlock));
    EXPECT_EQ(libaio_pread(fd_, buf.get(), 2 * kBlock, kBlocks * kBlock), (ssize_t)(2 * kBlock));
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(buf[kBlock], 'E');

    // At the end of the file.
    EXPECT_EQ(libaio_pread(fd_, buf.get(), kBlock, (kBlocks + 2) * kBlock), 0);
}

TEST_F(AioFile, FailedRequestsReportTheKernelError) {
    RuntimeScope runtime(8);
    REQUIRE_DIRECT();
    // A misaligned direct read is refused in its completion.
    auto buf = aligned_buffer(2 * kBlock);
    EXPECT_EQ(libaio_pread(fd_, buf.get() + 1, kBlock, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    // A read on a write-only descriptor is refused by io_submit itself, whose
    // negative error comes back as the result.
    int wfd = ::open(path().c_str(), O_WRONLY | O_DIRECT);
    ASSERT_GE(wfd, 0);
    // The result is the negated error here but -1 for the misaligned read above, so a caller has
    // to test for a negative value and not for -1 alone. errno is set in both cases.
    EXPECT_EQ(libaio_pread(wfd, buf.get(), kBlock, 0), -EBADF);
    EXPECT_EQ(errno, EBADF);
    ::close(wfd);
}

// One block read and its outcome. The thread works on it through a pointer, so it must stay in
// place until that thread has been joined.
struct Requester {
    int fd;
    int block;
    ssize_t result = 0;
    char first = 0;
    int error = 0;

    static void* read_one(void* arg) {
        auto* r = static_cast<Requester*>(arg);
        auto buf = aligned_buffer(kBlock);
        r->result = libaio_pread(r->fd, buf.get(), kBlock, r->block * kBlock);
        // errno is saved directly after the request, before another call can change it. The first
        // byte is saved even after a failure; the buffer starts zeroed, so a letter there proves
        // that the data arrived.
        r->error = errno;
        r->first = buf[0];
        return nullptr;
    }
};

// Starts one requester thread per entry on the calling vCPU and joins them all.
void run_requesters(std::vector<Requester>& requesters) {
    std::vector<keltan::join_handle*> handles;
    for (auto& r : requesters) {
        // The thread keeps a pointer into the vector, which therefore must not grow before the
        // joins below are done.
        keltan::thread* th = keltan::thread_create(&Requester::read_one, &r, 64 << 10);
        ASSERT_NE(th, nullptr);
        handles.push_back(keltan::thread_enable_join(th));
    }
    // Joining starts only after the last thread was created, which lets their requests overlap.
    for (auto* h : handles) keltan::thread_join(h);
}

TEST_F(AioFile, MoreRequestersThanTheQueueDepthAllComplete) {
    // With a queue depth of 1 the requests have to take turns. The 512 requesters read each of the
    // 64 blocks eight times.
    for (int requesters : {8, 512}) {
        SCOPED_TRACE(requesters);
        // Each count gets a fresh runtime, which ends with the loop body.
        RuntimeScope runtime(1);
        REQUIRE_DIRECT(O_RDONLY);
        std::vector<Requester> rs;
        for (int i = 0; i < requesters; ++i) rs.push_back({fd_, i % kBlocks});
        run_requesters(rs);
        for (const auto& r : rs) {
            EXPECT_EQ(r.result, (ssize_t)kBlock);
            EXPECT_EQ(r.first, 'A' + r.block % 26);
        }
        ::close(fd_);
        fd_ = -1;
    }
}

TEST_F(AioFile, AnInterruptedRequestReturnsOnlyAfterItsCompletion) {
    RuntimeScope runtime(4);
    REQUIRE_DIRECT(O_RDONLY);
    for (int round = 0; round < 20; ++round) {
        // Rounds 0 to 19 read blocks 0 to 19, so each expects a letter of its own, from 'A' to
        // 'T'.
        Requester r{fd_, round % kBlocks};
        keltan::thread* th = keltan::thread_create(&Requester::read_one, &r, 64 << 10);
        auto* h = keltan::thread_enable_join(th);
        keltan::thread_yield_to(th);  // it submits and sleeps
        // The interrupt has to follow the yield: sent earlier, it would find no submitted request
        // whose completion must be awaited.
        keltan::thread_interrupt(th, EINTR);
        keltan::thread_join(h);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, EINTR);
        // The read had landed before the call gave the buffer back.
        EXPECT_EQ(r.first, 'A' + r.block % 26);
    }
    // The engine still serves requests: no stale completion is left behind.
    std::vector<Requester> rs(4, Requester{fd_, 1});
    run_requesters(rs);
    for (const auto& r : rs) EXPECT_EQ(r.result, (ssize_t)kBlock);
}

TEST_F(AioFile, EachVcpuHasItsOwnContext) {
    // The file is opened before any thread starts, since a skip can only leave the test from its
    // own body. The threads can share the descriptor because each read names its offset.
    if (!open_direct(O_RDONLY)) GTEST_SKIP() << "no O_DIRECT";
    std::vector<std::thread> threads;
    std::atomic<int> completed{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            RuntimeScope runtime(16);
            std::vector<Requester> rs;
            // The four threads make 128 requests in all, which read each of the 64 blocks twice.
            for (int i = 0; i < 32; ++i) rs.push_back({fd_, (t * 32 + i) % kBlocks});
            run_requesters(rs);
            for (const auto& r : rs)
                completed += r.result == (ssize_t)kBlock && r.first == 'A' + r.block % 26;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(completed, 4 * 32);
}

// A forked child shares the parent's kernel context and eventfd; the reset
// handles give it its own, and its poller carries on with them.
TEST_F(AioFile, AForkedChildRebuildsItsContext) {
    if (!zelfs::testing::FORKED_CHILD_CHECKABLE) GTEST_SKIP() << zelfs::testing::FORKED_CHILD_UNCHECKABLE;
    RuntimeScope runtime(8);
    REQUIRE_DIRECT(O_RDONLY);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // This comes before the child's first request, which would otherwise use the context
        // shared with the parent.
        keltan::reset_all_handle();
        auto buf = aligned_buffer(kBlock);
        bool ok = libaio_pread(fd_, buf.get(), kBlock, 2 * kBlock) == (ssize_t)kBlock && buf[0] == 'C';
        // The child reports through its exit status, because a failed expectation would be
        // recorded only in its own copy of the test state. _exit also keeps it from running the
        // fixture's teardown.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's context is untouched.
    auto buf = aligned_buffer(kBlock);
    EXPECT_EQ(libaio_pread(fd_, buf.get(), kBlock, 3 * kBlock), (ssize_t)kBlock);
    EXPECT_EQ(buf[0], 'D');
}

TEST_F(AioFile, PosixAioReadsWritesAndFlushes) {
    if (!zelfs::testing::POSIX_AIO_CHECKABLE) GTEST_SKIP() << zelfs::testing::POSIX_AIO_UNCHECKABLE;
    RuntimeScope runtime;
    // Opened without O_DIRECT, so offsets, lengths and buffers need no alignment.
    fd_ = ::open(path().c_str(), O_RDWR);
    char buf[10];
    // Offset 4091 takes the last five bytes of block 0 and the first five of block 1.
    EXPECT_EQ(posixaio_pread(fd_, buf, sizeof(buf), kBlock - 5), 10);
    EXPECT_EQ(std::string(buf, 10), "AAAAABBBBB");
    EXPECT_EQ(posixaio_pwrite(fd_, "hello", 5, 2), 5);
    EXPECT_EQ(posixaio_pread(fd_, buf, 7, 0), 7);
    EXPECT_EQ(std::string(buf, 7), "AAhello");
    EXPECT_EQ(posixaio_fsync(fd_), 0);
    EXPECT_EQ(posixaio_fdatasync(fd_), 0);
    EXPECT_EQ(posixaio_pread(fd_, buf, sizeof(buf), kBlocks * kBlock), 0);

    char a[3], b[4];
    struct iovec iov[2] = {{a, 3}, {b, 4}};
    // The file now starts with "AAhelloA". From offset 1 the pieces get "Ahe" and "lloA".
    EXPECT_EQ(keltan::posixaio::preadv(fd_, iov, 2, 1), 7);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 4), "AhelloA");
    EXPECT_EQ(keltan::posixaio::preadv(fd_, iov, 0, 0), 0);
    // A short piece ends the vector.
    EXPECT_EQ(keltan::posixaio::preadv(fd_, iov, 2, kBlocks * kBlock - 2), 2);
    struct iovec out[2] = {{(void*)"12", 2}, {(void*)"345", 3}};
    // "12345" replaces bytes 0 to 4; byte 5 is still the second 'l' of "hello".
    EXPECT_EQ(keltan::posixaio::pwritev(fd_, out, 2, 0), 5);
    EXPECT_EQ(posixaio_pread(fd_, buf, 6, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "12345l");
}

TEST_F(AioFile, PosixAioFailuresComeBackAsMinusOne) {
    if (!zelfs::testing::POSIX_AIO_CHECKABLE) GTEST_SKIP() << zelfs::testing::POSIX_AIO_UNCHECKABLE;
    RuntimeScope runtime;
    fd_ = ::open(path().c_str(), O_RDONLY);
    char a[4];
    // The second piece points nowhere: the bytes of the first are not reported.
    struct iovec iov[2] = {{a, sizeof(a)}, {reinterpret_cast<void*>(8), 4}};
    EXPECT_EQ(keltan::posixaio::preadv(fd_, iov, 2, 0), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(posixaio_pwrite(fd_, "x", 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(posixaio_pread(-1, a, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

// Reads from a pipe through POSIX aio: the C library's worker blocks until the
// test writes, so the request is surely in flight when it is interrupted.
TEST(PosixAio, AnotherInterruptDoesNotEndTheWait) {
    if (!zelfs::testing::POSIX_AIO_CHECKABLE) GTEST_SKIP() << zelfs::testing::POSIX_AIO_UNCHECKABLE;
    RuntimeScope runtime;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Lives on the test's stack and is shared with the thread, so the join must come before the
    // test ends.
    struct Reader {
        int fd;
        ssize_t result = 0;
        char buf[8] = {};
    } reader{fds[0]};
    keltan::thread* th = keltan::thread_create(
        [](void* arg) -> void* {
            auto* r = static_cast<Reader*>(arg);
            r->result = posixaio_pread(r->fd, r->buf, sizeof(r->buf), 0);
            return nullptr;
        },
        &reader);
    auto* h = keltan::thread_enable_join(th);
    keltan::thread_yield_to(th);
    keltan::thread_interrupt(th, EINTR);
    // Gives a wait that was wrongly ended by the interrupt the time to store its result. The
    // result still being 0 afterwards means that the call has not returned, as a failure would
    // have stored -1.
    keltan::thread_usleep(keltan::Timeout(20 * 1000));
    EXPECT_EQ(reader.result, 0);
    ASSERT_EQ(write(fds[1], "late", 4), 4);
    keltan::thread_join(h);
    EXPECT_EQ(reader.result, 4);
    EXPECT_EQ(std::string(reader.buf, 4), "late");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
