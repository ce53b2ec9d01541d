/*
 * Exercises the socket calls that wait in the runtime instead of blocking the OS thread, mostly
 * over a UNIX-domain pair. A test drives one end through the functions under test and the other
 * with plain system calls or a second runtime thread. The single calls return what one transfer
 * gave, while the _n forms loop until the full count, the end of the stream or an error.
 */
#include "keltan/net/basic_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "keltan/net/kernel_socket.h"
#include "runtime.h"

namespace keltan::net {
namespace {

using testing::RuntimeTest;

// A connected pair of non-blocking UNIX-domain stream sockets.
class BasicSocketTest : public RuntimeTest {
protected:
    // Non-blocking mode matters: a blocking call would stop the OS thread and with it the runtime
    // threads that are to supply the data.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd_), 0); }
    void TearDown() override {
        for (int f : fd_)
            if (f >= 0) ::close(f);
    }
    void close_peer() {
        ::close(fd_[1]);
        // Keeps TearDown from closing the number a second time, when it might already belong to
        // another file.
        fd_[1] = -1;
    }

    int fd_[2] = {-1, -1};
};

TEST_F(BasicSocketTest, ExpiredDeadlineTimesOut) {
    char buf[4];
    EXPECT_EQ(read(fd_[0], buf, 4, Timeout(0)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(recv(fd_[0], buf, 4, 0, Timeout(1000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(BasicSocketTest, ReadNStopsAtTheEndOfTheStream) {
    ASSERT_EQ(::write(fd_[1], "0123456789", 10), 10);
    close_peer();
    char buf[100];
    // The end of the stream gives the short count, not an error.
    EXPECT_EQ(read_n(fd_[0], buf, 100), 10);
}

TEST_F(BasicSocketTest, VectorLoopsConsumeTheArray) {
    char a[3] = {'a', 'b', 'c'}, b[5] = {'d', 'e', 'f', 'g', 'h'};
    iovec out[2] = {{a, 3}, {b, 5}};
    ASSERT_EQ(writev_n(fd_[1], out, 2, Timeout()), 8);
    char x[6], y[2];
    // The read is split 6 + 2 against the written 3 + 5, so the entries of the two sides do not
    // line up.
    iovec in[2] = {{x, 6}, {y, 2}};
    ASSERT_EQ(readv_n(fd_[0], in, 2, Timeout()), 8);
    EXPECT_EQ(std::string(x, 6) + std::string(y, 2), "abcdefgh");
    EXPECT_EQ(readv(fd_[0], in, 0, Timeout()), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(BasicSocketTest, WaitingReadWakesForDataAndForInterrupts) {
    char c = 0;
    ssize_t got = 0;
    int err = 0;
    auto reader = [&] {
        got = read(fd_[0], &c, 1);
        // Saved at once, since other code may change errno before the test looks at it.
        err = errno;
    };
    thread* th = testing::spawn(reader);
    // Lets the reader run until it waits on the empty socket. Without this the data could be there
    // before the read begins.
    thread_yield();
    ASSERT_EQ(::write(fd_[1], "z", 1), 1);
    testing::join(th);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(c, 'z');
    th = testing::spawn(reader);
    thread_yield();
    thread_interrupt(th, EINTR);
    testing::join(th);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EINTR);
}

TEST_F(BasicSocketTest, SendNFailsAfterAPartialSend) {
    // 4 MiB is meant to exceed what the socket buffers hold, so the sender is still busy when the
    // peer closes after 4096 bytes. The bytes already sent are not reported: the result is -1.
    const std::string big(4 << 20, 'q');
    auto reader = [&] {
        char buf[4096];
        read_n(fd_[1], buf, sizeof(buf));
        close_peer();
    };
    thread* th = testing::spawn(reader);
    // MSG_NOSIGNAL turns the SIGPIPE that would end the process into a plain EPIPE.
    EXPECT_EQ(send_n(fd_[0], big.data(), big.size(), MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    testing::join(th);
}

TEST_F(BasicSocketTest, NamesOfUnnamedSockets) {
    char path[64];
    EXPECT_EQ(do_get_name(fd_[0], &::getsockname, path, sizeof(path)), -1);
    // Starts out set, so the check below proves that the call overwrote it.
    EndPoint ep(IPAddr("1.2.3.4"), 5);
    EXPECT_EQ(do_get_name(fd_[0], &::getsockname, ep), 0);
    EXPECT_TRUE(ep.is_unset());
}

TEST(FillUdsPath, AcceptsUpTo107Bytes) {
    sockaddr_un addr;
    const std::string ok(107, 'a'), too_long(108, 'a');
    // Length 0 means the path is measured as a C string. sun_path holds 108 bytes including the
    // terminator, so 107 is the longest that fits.
    ASSERT_EQ(fill_uds_path(addr, ok.c_str(), 0), 0);
    EXPECT_EQ(addr.sun_family, AF_UNIX);
    EXPECT_EQ(addr.sun_path[107], '\0');
    EXPECT_EQ(fill_uds_path(addr, too_long.c_str(), 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    ASSERT_EQ(fill_uds_path(addr, "abcdef", 3), 0);
    EXPECT_STREQ(addr.sun_path, "abc");
}

TEST_F(BasicSocketTest, StreamHelpersOverAKernelStream) {
    KernelSocketStream near(fd_[0]);
    fd_[0] = -1;  // owned by the stream now
    char data[50];
    memset(data, 'd', sizeof(data));
    ASSERT_EQ(::write(fd_[1], data, 20), 20);
    char buf[100];
    const ssize_t n = near.recv_at_least(buf, 100, 10);
    EXPECT_GE(n, 10);
    EXPECT_LE(n, 20);
    ASSERT_EQ(::write(fd_[1], data, 50), 50);
    close_peer();
    // Asks for more than can come. With n = 10 there are 10 + 50 = 60 bytes left and 90 wanted;
    // with n = 20 it is 50 against 100.
    EXPECT_FALSE(near.skip_read(100 - (20 - n)));
}

TEST_F(BasicSocketTest, SendfileIntoAnyStream) {
    char path[] = "/tmp/keltan_sendfile_stream_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The name goes at once, while the file lives until its descriptor is closed.
    unlink(path);
    ASSERT_EQ(::write(file, "file bytes", 10), 10);
    KernelSocketStream near(fd_[0]);
    fd_[0] = -1;
    EXPECT_EQ(sendfile_n(&near, file, 5, 5), 5);
    char buf[8] = {};
    EXPECT_EQ(::read(fd_[1], buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "bytes");
    // Only two bytes lie beyond offset 8, so ten cannot be sent.
    EXPECT_EQ(sendfile_n(&near, file, 8, 10), -1);  // the file ends first
    ::close(file);
}

}  // namespace
}  // namespace keltan::net
