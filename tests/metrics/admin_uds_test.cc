// The admin socket server with raw peers sending crafted frames, and the
// `stats` handlers run in forked children against it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "metrics/stats_client.h"
#include "metrics/uds_server.h"
#include "tests/keltan/fs/temp_dir.h"
#include "tests/metrics/admin_test_support.h"

namespace ZelFileSystem::Admin {
namespace {

using namespace testing;

// Whether `text` has the shape of `pattern`, where '9' stands for any digit.
bool has_shape(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool ok = pattern[i] == '9' ? isdigit(static_cast<unsigned char>(text[i])) : text[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

constexpr std::string_view kTimeStamp = "9999/99/99 99:99:99 ";

// A handler that knows a mount's pid can work out the socket's path from this function alone. The
// StatsTest cases below rely on that, since server and handler each derive the path from the same
// pid.
TEST(AdminUdsPath, FollowsThePid) {
    EXPECT_EQ(generate_uds_path_from_pid(4242), "/run/zelfs2/zelfs2_uds_4242.sock");
    EXPECT_EQ(generate_uds_path_from_pid(0), "");
}

class AdminServerTest : public ::testing::Test {
protected:
    // Declared before path, whose initializer uses it: members are initialized in declaration
    // order, so swapping the two would read an unbuilt directory.
    TempDir dir;
    std::string path = dir / "admin.sock";
};

// A server built without a handler answers "command|argument", so the reply shows how the payload
// was split and calls() confirms what the server recorded.
TEST_F(AdminServerTest, RequestsAreSplitAtTheFirstComma) {
    AdminServer server(path);
    ASSERT_TRUE(server.created());
    struct Case {
        std::string payload, command, argument;
    };
    // Later commas belong to the argument: "set-metrics,fs,internal" must reach the handler as
    // "fs,internal". The y payloads are 1024 and 1025 bytes long. The z payload, with its "x,", is
    // exactly kMaxRequestSize, the largest length accepted; the next test sends one more.
    const Case cases[] = {
        {"stats,60", "stats", "60"},
        {"set-metrics,fs,internal", "set-metrics", "fs,internal"},
        {"stats", "stats", ""},
        {"a,b,c", "a", "b,c"},
        {",", "", ""},
        {"", "", ""},
        {"x," + std::string(1022, 'y'), "x", std::string(1022, 'y')},
        {"x," + std::string(1023, 'y'), "x", std::string(1023, 'y')},
        {"x," + std::string(kMaxRequestSize - 2, 'z'), "x", std::string(kMaxRequestSize - 2, 'z')},
    };
    for (const auto& c : cases) {
        const std::string reply = c.command + "|" + c.argument;
        // The payload is cut to 30 characters in the message, as the longest cases would flood the
        // output.
        EXPECT_EQ(exchange_raw(path, frame(c.payload)), frame(reply)) << c.payload.substr(0, 30);
    }
    const auto calls = server.calls();
    // Fatal on a mismatch, because the loop below indexes cases by the position of the call.
    ASSERT_EQ(calls.size(), std::size(cases));
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].command, cases[i].command);
        EXPECT_EQ(calls[i].argument, cases[i].argument);
        EXPECT_TRUE(calls[i].argument_ends_in_nul);
    }
    // A five-byte reply: the digit 5, then nine NULs.
    EXPECT_EQ(exchange_raw(path, frame("a,b,c")).substr(0, 10), std::string("5\0\0\0\0\0\0\0\0\0", 10));
}

// Each case gets a connection of its own and must see it close with no bytes sent back.
TEST_F(AdminServerTest, BadOrIncompleteFramesCloseWithoutACall) {
    AdminServer server(path);
    ASSERT_TRUE(server.created());
    // A header is ten bytes, digits padded with NULs, so the literals need an explicit length or
    // they would end at their first NUL. The digit after the NULs is written \x31 because "\01"
    // would be read as one octal escape. 2147483648 is 2^31, which would turn negative in a signed
    // 32-bit length and so pass a plain "greater than the cap" test.
    const std::string cases[] = {
        frame_header(100) + std::string(10, 'q'),          // announces 100, closes after 10
        std::string("abc\0\0\0\0\0\0\0", 10) + "abc",      // no digits
        std::string("5x\0\0\0\0\0\0\0\0", 10) + "stats",   // digits, then not NULs
        std::string("1\0\0\0\0\0\0\0\0\x31", 10) + "x",    // a digit after the NULs
        "9999999999",                                      // over any cap
        frame_header(kMaxRequestSize + 1),                 // just over the cap
        frame_header(2147483648) + "stats,1",              // beyond a signed 32-bit length
        "12345",                                           // header cut short
        "",                                                // nothing at all
    };
    for (const auto& bytes : cases) EXPECT_EQ(exchange_raw(path, bytes), "") << bytes.size();
    EXPECT_TRUE(server.calls().empty());
    // A good frame after nine bad ones shows that none of them stopped the server from accepting.
    EXPECT_EQ(exchange_raw(path, frame("stats,1")), frame("stats|1"));
}

TEST_F(AdminServerTest, SocketIsOwnerOnlyAndOtherUsersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    AdminServer server(path);
    ASSERT_TRUE(server.created());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
    // that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Let the file through, so that only the peer check stands in the way.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Without the two chmods the child would already fail in connect_raw and exit with 3, and the
    // peer check would not be reached.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const std::string request = frame("stats,1");
    const pid_t pid = fork();
    // The child leaves through _exit on each path, so the copies of the server and of the test
    // framework are not torn down in it. Its status tells the outcomes apart: 0 closed without a
    // reply, 1 a reply came, 2 the user could not be changed, 3 no connection.
    if (pid == 0) {
        // The group goes first: once setuid has given up root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = connect_raw(path);
        if (fd < 0) _exit(3);
        // The server may have closed already: the send's result does not matter.
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        _exit(read_to_end(fd).empty() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(server.calls().empty());
    // The same bytes sent by root are answered, so it was the user and not the request that was
    // turned away.
    EXPECT_EQ(exchange_raw(path, request), frame("stats|1"));
}

TEST_F(AdminServerTest, StaleSocketFileIsReplacedAnythingElseIsKept) {
    // If listen_raw fails and returns a negative descriptor, close fails too, so this one check
    // covers both calls.
    ASSERT_EQ(::close(listen_raw(path)), 0);  // the file stays, with nobody behind it
    {
        // The inner block destroys this server before the second half of the test starts another.
        AdminServer server(path);
        ASSERT_TRUE(server.created());
        EXPECT_EQ(exchange_raw(path, frame("stats,5")), frame("stats|5"));
    }
    const std::string plain = dir / "plain";
    ASSERT_EQ(::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    AdminServer refused(plain);
    // Refusing is not enough: the stat below makes sure that the regular file was not unlinked on
    // the way.
    EXPECT_FALSE(refused.created());
    struct stat st;
    ASSERT_EQ(::stat(plain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(AdminServerTest, DestroyWaitsForTheRequestInFlight) {
    // The handler needs the server it is passed to, so it captures this pointer by reference. It
    // is set before the first connection is made, and so before the handler can run.
    AdminServer* self = nullptr;
    // Answers only after the server has begun to stop, and takes its time.
    AdminServer server(path, [&self](std::string_view, std::string_view) {
        while (!self->stopping()) keltan::thread_usleep(1000);
        // The 50 ms give a stop() that did not wait time to close the connection before the reply
        // is written.
        keltan::thread_usleep(50'000);
        return std::string("done");
    });
    self = &server;
    ASSERT_TRUE(server.created());
    const int fd = connect_raw(path);
    ASSERT_GE(fd, 0);
    const std::string request = frame("stats,9");
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    while (server.calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above makes sure the request has reached the server. It ends only if a call is
    // recorded before its handler returns, because the handler holds out until this stop().
    server.stop();
    // The reply can be read after stop() has returned, as the bytes wait in this end's socket
    // buffer.
    EXPECT_EQ(read_to_end(fd), frame("done"));
    ::close(fd);
    EXPECT_FALSE(server.called_after_destroy());
}

// The `stats` handlers talk to a server at the path of this process's pid.
class StatsTest : public ::testing::Test {
protected:
    // Static, so that its address can be handed to the server as a plain function. An argument of
    // "0" stands for a mount that has counted nothing.
    static std::string reply(std::string_view command, std::string_view argument) {
        if (command == "stats") return argument == "0" ? "" : "Metrics: \nread over " + std::string(argument);
        if (command == "set-metrics") return "Enabled metrics: " + std::string(argument);
        return "?";
    }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running as well.
        if (geteuid() != 0) GTEST_SKIP() << "the socket lives in " << kUdsDir;
    }

    // Taken in the test process. A forked child that called getpid() would get its own id and look
    // for a socket that is not there.
    const int pid = getpid();
    // No process has this id: pid_max is at most 2^22.
    const int absent_pid = 1 << 30;
};

// The run member takes both pids as arguments, so the lambdas in the table need no captures.
struct StatsCase {
    const char* name;
    std::function<int(int pid, int absent_pid)> run;
    int status;
    std::string out;
    std::string err;
};

TEST_F(StatsTest, HandlersPrintTheReplyAndExitWithTheirStatus) {
    AdminServer server(generate_uds_path_from_pid(pid), &StatsTest::reply);
    ASSERT_TRUE(server.created());
    const std::string absent_path = generate_uds_path_from_pid(absent_pid);
    // The handler adds the final newline: the reply "Metrics: \nread over 60" is printed as
    // "Metrics: \nread over 60\n". Failures exit with 1 and write their message to the error
    // stream.
    const StatsCase cases[] = {
        {"show", [](int p, int) { return stats_show_command_handler(false, p, 60); }, 0,
         "Metrics: \nread over 60\n", ""},
        // Not an empty line: the mount counted nothing.
        {"show nothing yet", [](int p, int) { return stats_show_command_handler(false, p, 0); }, 0,
         "No metrics in the last 0 s\n", ""},
        {"set", [](int p, int) { return stats_set_command_handler(p, "fs,zel"); }, 0,
         "Enabled metrics: fs,zel\n", ""},
        {"show without pid", [](int, int) { return stats_show_command_handler(false, 0, 60); }, 1, "",
         "Error: pid is not specified\n"},
        {"set without pid", [](int, int) { return stats_set_command_handler(0, "all"); }, 1, "",
         "Error: pid is not specified\n"},
        {"show without mount", [](int, int a) { return stats_show_command_handler(false, a, 60); }, 1, "",
         "Failed to connect to " + absent_path + "\n"},
        {"live without mount", [](int, int a) { return stats_show_command_handler(true, a, 1); }, 1, "",
         "Failed to connect to " + absent_path + "\n"},
        {"set without mount", [](int, int a) { return stats_set_command_handler(a, "all"); }, 1, "",
         "Failed to connect to " + absent_path + "\n"},
    };
    for (const auto& c : cases) {
        const int p = pid, a = absent_pid;
        const ChildResult r = run_in_child([&] { return c.run(p, a); });
        EXPECT_EQ(r.status, c.status) << c.name;
        // Compared as a std::string, because == on two const char* would compare addresses.
        if (std::string(c.name) == "live without mount") {
            // The time stamp goes out before the attempt.
            EXPECT_TRUE(has_shape(r.out, kTimeStamp)) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out) << c.name;
        }
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

// The connection succeeds here, so the message must name the missing reply and not a failed
// connect.
TEST_F(StatsTest, AMountThatClosesWithoutReplyIsAFailure) {
    const std::string path = generate_uds_path_from_pid(pid);
    ::mkdir(kUdsDir, 0755);
    ::unlink(path.c_str());
    // Binding fails on a path that exists, hence the unlink before it. The mkdir may fail because
    // the directory is already there, so its result is not looked at.
    const int listener = listen_raw(path);
    ASSERT_GE(listener, 0);
    // Accepting needs a thread of its own, since run_in_child keeps this one busy until the child
    // has ended, and the child waits for the close.
    std::thread closer([listener] { ::close(::accept(listener, nullptr, nullptr)); });
    const int p = pid;
    const ChildResult r = run_in_child([p] { return stats_show_command_handler(false, p, 60); });
    // Joined before the listener is closed, as the thread still uses that descriptor in accept.
    closer.join();
    ::close(listener);
    ::unlink(path.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to get a reply from " + path + "\n");
}

TEST_F(StatsTest, LiveShowRepeatsUntilTheMountGoes) {
    AdminServer server(generate_uds_path_from_pid(pid),
                       [](std::string_view, std::string_view argument) { return "tick " + std::string(argument); });
    ASSERT_TRUE(server.created());
    const int p = pid;
    ChildResult r;
    // The child does not end until the server goes, so it is run from a second thread while this
    // one counts calls. The result r may be read only after the join.
    std::thread child([&r, p] { r = run_in_child([p] { return stats_show_command_handler(true, p, 0); }); });
    while (server.calls().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    child.join();

    EXPECT_EQ(r.status, 1);
    // Stopping may catch the child while it connects or while it waits for a reply, and the two
    // give different messages with this common start.
    EXPECT_TRUE(r.err.starts_with("Failed to ")) << r.err;
    const std::string line = std::string(kTimeStamp) + "tick 0";
    std::istringstream in(r.out);
    size_t lines = 0;
    // Reading a last line that has no newline sets eof, and that line is the bare time stamp of
    // the failed attempt. It is neither checked nor counted.
    for (std::string l; std::getline(in, l);) {
        // The last time stamp went out before the attempt that failed.
        if (in.eof()) break;
        EXPECT_TRUE(has_shape(l, line)) << l;
        ++lines;
    }
    // At least three calls were recorded before stop(), which lets a request in flight finish, so
    // at least three full lines were printed.
    EXPECT_GE(lines, 3u);
}

}  // namespace
}  // namespace ZelFileSystem::Admin
