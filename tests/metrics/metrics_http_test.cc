// The metrics endpoint on a loopback port: fetched with curl and checked
// with promtool, and with the runtime's HTTP client for the other targets.

#include <gtest/gtest.h>
#include <stdio.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/init.h"
#include "metrics/metrics_flags.h"
#include "metrics/metrics_node.h"
#include "tests/keltan/net/child_process.h"
#include "tests/keltan/net/http/client_fixture.h"
#include "tests/metrics/metrics_server.h"
#include "tests/support/outside_program.h"

namespace ZelFileSystem::Admin {
namespace {

using keltan::net::http::Client;
using keltan::net::http::Verb;
using testing::MetricsServer;

// Output and exit status of a shell command line.
std::pair<std::string, int> run(const std::string& command) {
    // The command goes through a shell, so pipes and redirections work. Just the standard output
    // is captured.
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // Closing waits for the command to end, so the output is read to its end first. In a pipeline
    // the status is that of the last program.
    const int status = pclose(p);
    // A command ended by a signal has no exit status and gives -1, which no expected status
    // matches.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // The line ends are dropped, and a last line without one still counts.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class MetricsHttpTest : public ::testing::Test {
protected:
    // A missing program fails the test instead of skipping it, and the fatal check keeps the body
    // from running.
    void SetUp() override {
        ASSERT_TRUE(zelfs::testing::program_installed("curl"));
        ASSERT_TRUE(zelfs::testing::program_installed("promtool"));
    }
    // The flag is global to the process, so a test that changes it must not leave its value to the
    // next one.
    ~MetricsHttpTest() override { FLAGS_metrics_interval = saved_interval_; }

private:
    uint64_t saved_interval_ = FLAGS_metrics_interval;
};

TEST_F(MetricsHttpTest, WithoutTrafficAllEighteenLinesAreZero) {
    FLAGS_metrics_interval = 0;  // no snapshot covered: as before any traffic
    MetricsServer server("127.0.0.1");
    ASSERT_TRUE(server.serving());
    // The body is thrown away and the response head is written to standard output, where run() can
    // collect it.
    auto [head, status] = run("curl -s -o /dev/null -D - " + server.url());
    ASSERT_EQ(status, 0);
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/plain"), std::string::npos) << head;

    auto [body, curl_status] = run("curl -s " + server.url());
    ASSERT_EQ(curl_status, 0);
    const auto lines = lines_of(body);
    ASSERT_EQ(lines.size(), 18u) << body;
    EXPECT_EQ(lines[0], "# HELP zelfs2_read_bytes Bytes read over the last metrics_interval seconds");
    EXPECT_EQ(lines[1], "# TYPE zelfs2_read_bytes gauge");
    const char* names[] = {"read_bytes", "read_qps", "read_latency", "write_bytes", "write_qps", "write_latency"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(lines[3 * i].starts_with("# HELP zelfs2_" + std::string(names[i]) + " ")) << lines[3 * i];
        EXPECT_EQ(lines[3 * i + 2], "zelfs2_" + std::string(names[i]) + " 0");
    }
    // The shell returns the status of promtool, the last program in the pipe, so 0 means that it
    // accepted the text.
    EXPECT_EQ(run("curl -s " + server.url() + " | promtool check metrics").second, 0);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(MetricsHttpTest, TrafficShowsInTheGaugesAndPassesPromtool) {
    static thread_local Metric::MetricsNode read("read", Metric::MetricsType::io);
    // The gauge shows the latency per call, so 300 us over 2 calls must appear as 150.
    read.report(300, 8192, 2);
    MetricsServer server("127.0.0.1");
    ASSERT_TRUE(server.serving());
    // The collector's next snapshot brings the reports in.
    std::string body;
    // Polls until the snapshot has arrived, with no limit of its own: if the bytes never show, the
    // test does not end.
    while (body.find("zelfs2_read_bytes 8192") == std::string::npos) {
        body = run("curl -s " + server.url()).first;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop's search would also accept a longer number such as 81920. The newlines on both
    // sides demand the exact line.
    EXPECT_NE(body.find("\nzelfs2_read_bytes 8192\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nzelfs2_read_latency 150\n"), std::string::npos) << body;
    // Sends promtool's complaints into the captured output, so that a failure shows them.
    auto [out, status] = run("curl -s " + server.url() + " | promtool check metrics 2>&1");
    EXPECT_EQ(status, 0) << out;
}

class MetricsHttpClientTest : public keltan::net::http::testing::ClientTest {};

// The target is compared as a whole, so a query string or a trailing slash already makes it
// another target. The method plays no part: POST gets 404 for /other and the full page for
// /metrics.
TEST_F(MetricsHttpClientTest, OnlyTheExactTargetIsServedWhateverTheMethod) {
    MetricsServer server("127.0.0.1");
    ASSERT_TRUE(server.serving());
    const std::pair<Verb, std::string> cases[] = {
        {Verb::GET, "/metrics?x=1"}, {Verb::GET, "/metrics/"}, {Verb::GET, "/"},
        {Verb::GET, "/metricsx"},    {Verb::POST, "/other"},
    };
    for (const auto& [verb, target] : cases) {
        Client::OperationOnStack<16383> op(client.get(), verb, url(server.port(), target));
        // Tells the server that no body follows the head of the POST.
        if (verb == Verb::POST) op.req.headers.insert("Content-Length", "0");
        ASSERT_EQ(client->call(&op), 0) << target;
        EXPECT_EQ(op.status_code, 404) << target;
        // A refused target does not cost the client its connection.
        EXPECT_EQ(op.resp.headers.get_value("Connection"), "keep-alive") << target;
        EXPECT_EQ(body_of(op), "") << target;
    }
    Client::OperationOnStack<16383> post(client.get(), Verb::POST, url(server.port(), "/metrics"));
    post.req.headers.insert("Content-Length", "0");
    ASSERT_EQ(client->call(&post), 0);
    EXPECT_EQ(post.status_code, 200);
    // The same 18 lines that a GET receives.
    EXPECT_EQ(lines_of(body_of(post)).size(), 18u);
}

// Requests on one connection, each answered before the next goes out.
class RawConnection {
public:
    explicit RawConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor cannot use the fatal checks, so a failure is kept here and get() then
        // returns an empty string. A failed socket() ends up here too, as connect refuses its
        // descriptor.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    // The status line of the answer to GET `target`, sent as it stands.
    std::string get(const std::string& target) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (!connected_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return "";
        std::string answer;
        // Reading byte by byte stops right behind the blank line that ends the head, so nothing of
        // a later answer is taken. This suits answers without a body, such as the 404s here; the
        // bytes of a body would be read as the start of the next answer.
        char c;
        while (!answer.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) answer += c;
        return answer.substr(0, answer.find("\r\n"));
    }

private:
    int fd_;
    bool connected_ = false;
};

// Anyone who can reach the port can ask for other targets: root's log gets
// a line a second at most, the target cut and its bytes escaped.
TEST_F(MetricsHttpTest, RequestsForOtherTargetsAreLoggedOnceASecondCutAndEscaped) {
    constexpr int kRequests = 300;
    // Far longer than what the log may show, and ending in control sequences that a terminal would
    // act on.
    const std::string target = "/" + std::string(2000, 'a') + "\x1b[2J\x1b]0;owned\x07";
    // As in a mount: the runtime's own lines at INFO and above (its DEBUG
    // lines show every request).
    const unsigned saved_level = default_logger.level;
    // The level is global to the process, so the old one is put back once the output has been
    // captured.
    default_logger.level = ALOG_INFO;
    ::testing::internal::CaptureStdout();
    MetricsServer server("127.0.0.1");
    ASSERT_TRUE(server.serving());
    RawConnection connection(server.port());
    const auto start = std::chrono::steady_clock::now();
    int answered = 0;
    // Adds 1 for each request that got exactly this status line, so the total also shows that the
    // connection lasted through all of them.
    for (int i = 0; i < kRequests; ++i) answered += connection.get(target) == "HTTP/1.1 404 Not Found";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Stopped before the capture is read, so the server's lines up to its end are included.
    EXPECT_EQ(server.stop(), 0);
    const std::string log = ::testing::internal::GetCapturedStdout();
    default_logger.level = saved_level;
    EXPECT_EQ(answered, kRequests);
    std::vector<std::string> refused;
    for (const auto& line : lines_of(log)) {
        if (line.find(" not supported") != std::string::npos) refused.push_back(line);
    }
    // The requests spanned at most this many seconds of the clock.
    EXPECT_LE(refused.size(), size_t(seconds.count()) + 2) << log.substr(0, 2000);
    // The upper limit alone would also hold if nothing had been logged.
    EXPECT_GE(refused.size(), 1u);
    // The first 128 bytes of the target, slash included, and then the mark of the cut.
    const std::string shown = "/" + std::string(127, 'a') + "...";
    for (const auto& line : refused) {
        EXPECT_NE(line.find(shown + " not supported"), std::string::npos) << line;
        EXPECT_LT(line.size(), 400u);
    }
    // Searches the whole captured log, not just the lines about refused targets.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\x07'), std::string::npos);
}

TEST_F(MetricsHttpTest, StopIsLogged) {
    ::testing::internal::CaptureStdout();
    {
        MetricsServer server("127.0.0.1");
        EXPECT_TRUE(server.serving());
        EXPECT_EQ(server.stop(), 0);
    }
    // The server is stopped and destroyed in the block above before the capture is read. The text
    // is matched letter for letter.
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("http server stoppped."), std::string::npos);
}

TEST_F(MetricsHttpTest, AnAddressThatIsNoAddressIsRefused) {
    // The address has to be numeric and exact: a host name is not looked up, and a trailing space
    // is not trimmed.
    for (const char* ip : {"not-an-address", "", "127.0.0.1 ", "localhost"}) {
        MetricsServer server(ip);
        EXPECT_EQ(server.stop(), -1) << ip;
        EXPECT_EQ(server.error(), EINVAL) << ip;
    }
}

TEST_F(MetricsHttpTest, IPv6LoopbackIsServed) {
    MetricsServer server("::1");
    std::pair<std::string, int> got;
    do {
        // Without -g curl would take the square brackets as a pattern of its own, and the quotes
        // keep them from the shell. Curl fails until the port listens, so the loop repeats it, but
        // gives up once the server has ended, as on a host without IPv6.
        got = run("curl -s -g 'http://[::1]:" + std::to_string(server.port()) + "/metrics'");
    } while (got.second != 0 && !server.ended());
    EXPECT_EQ(lines_of(got.first).size(), 18u);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(MetricsHttpTest, APortInUseEndsTheServerWithItsError) {
    MetricsServer first("127.0.0.1");
    // The first server must be listening before the second is built, or there would be no port in
    // use to run into.
    ASSERT_TRUE(first.serving());
    MetricsServer second("127.0.0.1", first.port());
    EXPECT_EQ(second.stop(), -1);
    EXPECT_EQ(second.error(), EADDRINUSE);
    // The failed second server leaves the first one running, and it still stops normally.
    EXPECT_EQ(first.stop(), 0);
}

}  // namespace
}  // namespace ZelFileSystem::Admin
