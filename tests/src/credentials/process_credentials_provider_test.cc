/*
 * Drives the process provider with small shell scripts and checks when it runs the command, what
 * it returns and what it logs. A refresh runs the command when one is due, offers a new set to the
 * accept callback, and returns the set with the delay until the next call. Tests that need exactly
 * one attempt call get_credentials directly, since a refresh makes three when the command fails.
 * Several tests also check that keys, tokens, arguments and the command's error text stay out of
 * the log.
 */
#include "src/credentials/process_credentials_provider.h"
#include "src/credentials/credentials_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>

#include "tests/src/credentials/credentials_suite.h"

namespace ZelFileSystem {
namespace {

// The delay expected after a failed or refused fetch, and between checks of a set that has an
// expiration.
constexpr uint64_t kPoll = CredentialsProvider::kPollDelayUs;

class ProcessProvider : public zelfs::testing::CredentialsSuite {
protected:
    // A command that counts its runs in "runs" and prints `doc`.
    std::string printing(const std::string& doc) {
        // The script reads the document at each run, so a test can rewrite this file to change the
        // answer of an existing provider.
        std::ofstream(dir_ + "/doc.json") << doc;
        return script("print.sh", "echo run >> " + dir_ + "/runs\ncat " + dir_ + "/doc.json");
    }
    // Each run appends one line, so the newlines are the number of runs; with no file yet the
    // result is 0.
    int runs() const {
        std::string text = read_file("runs");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    // An empty argument leaves the Expiration member out altogether, which is not the same as an
    // unreadable date.
    static std::string doc(const std::string& expiration) {
        std::string d = R"({"AccessKeyId":"kid","AccessKeySecret":"very-secret","SecurityToken":"tok-secret")";
        if (!expiration.empty()) d += R"(,"Expiration":")" + expiration + "\"";
        return d + "}";
    }

    // The caller owns the new provider. An interval of 0 lets the expiration decide when to fetch;
    // another value is a fixed number of seconds between fetches.
    std::unique_ptr<CredentialsProvider> provider(const std::string& command, uint64_t interval = 0) {
        return std::unique_ptr<CredentialsProvider>(new_process_creds_provider(command, interval));
    }

    // Counts the sets offered to the callback, refused ones included.
    int accepted = 0;
    bool accept_answer = true;
    // Reads accept_answer at each call, so a test can change the answer between two refreshes.
    CredentialsProvider::AcceptFn accept = [this](const CredentialParameters&) {
        accepted++;
        return accept_answer;
    };
};

TEST_F(ProcessProvider, DocumentWithoutExpirationNeverExpires) {
    auto p = provider(printing(R"({"AccessKeyId":"kid","AccessKeySecret":"very-secret"})"));
    auto r = p->refresh_credentials(accept);
    ASSERT_TRUE(r.credentials);
    EXPECT_EQ(r.credentials->access_key_id, "kid");
    EXPECT_EQ(r.credentials->access_key_secret, "very-secret");
    EXPECT_EQ(r.credentials->security_token, "");
    EXPECT_EQ(r.delay_us, RefreshResult::kNoMoreCalls);
    // -1 marks a set that never expires, as opposed to 0 for an unknown expiration.
    EXPECT_EQ(p->expiration, -1);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(count_messages("Success to get credential, expiration: "), 1);
    EXPECT_EQ(count_messages("get_credentials attempt 0 completed in "), 1);
    EXPECT_TRUE(log_hides("very-secret"));
}

TEST_F(ProcessProvider, FetchesOnceFewerThanTwentyMinutesRemain) {
    // A minute on either side of the threshold.
    struct Case {
        int64_t validity;
        int second_runs;
    } cases[] = {{21 * 60, 1}, {19 * 60, 2}};
    for (const auto& c : cases) {
        // Makes runs() count from zero for each case.
        std::filesystem::remove(dir_ + "/runs");
        std::string expiration = expiration_in(c.validity);
        auto p = provider(printing(doc(expiration)));
        auto first = p->refresh_credentials(accept);
        ASSERT_TRUE(first.credentials);
        EXPECT_EQ(first.credentials->security_token, "tok-secret");
        EXPECT_EQ(first.delay_us, kPoll);
        EXPECT_EQ(p->expiration, CredentialsParser::expiration_to_time(expiration));
        // With 21 minutes left the command is not run and no set comes back. With 19 minutes left
        // it runs again, but prints the same set, so accepted stays at 1.
        auto second = p->refresh_credentials(accept);
        EXPECT_EQ(runs(), c.second_runs) << c.validity;
        EXPECT_EQ(second.delay_us, kPoll);
        // An unchanged set is returned again without being offered for acceptance.
        EXPECT_EQ(static_cast<bool>(second.credentials), c.second_runs == 2);
        EXPECT_EQ(accepted, 1);
        accepted = 0;
    }
    EXPECT_TRUE(log_hides("very-secret"));
    EXPECT_TRUE(log_hides("tok-secret"));
}

TEST_F(ProcessProvider, UnreadableExpirationFetchesEveryStep) {
    // The parser accepts this date but its conversion gives 0, so the set counts as due at each
    // refresh although the year is far off.
    auto p = provider(printing(doc("2030-01-01T00:00:00.000Z")));
    ASSERT_TRUE(p->refresh_credentials(accept).credentials);
    EXPECT_EQ(p->expiration, 0);
    ASSERT_TRUE(p->refresh_credentials(accept).credentials);
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(count_messages("Success to get credential, expiration: 2030-01-01T00:00:00.000Z"), 2);
}

TEST_F(ProcessProvider, RefusedSetIsNotStoredAndFetchedAgain) {
    auto p = provider(printing(doc(expiration_in(3600))));
    accept_answer = false;
    auto r = p->refresh_credentials(accept);
    EXPECT_FALSE(r.credentials);
    EXPECT_EQ(r.delay_us, kPoll);
    // Neither the set nor its expiration is kept after a refusal, which is why the next refresh
    // runs the command again.
    EXPECT_EQ(p->credentials.access_key_id, "");
    EXPECT_EQ(p->expiration, 0);
    accept_answer = true;
    r = p->refresh_credentials(accept);
    ASSERT_TRUE(r.credentials);
    EXPECT_EQ(p->credentials.access_key_id, "kid");
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(accepted, 2);
}

TEST_F(ProcessProvider, FixedIntervalSchedule) {
    // The 60 seconds of validity would make each refresh fetch if the expiration counted; here
    // only the interval does.
    auto p = provider(printing(doc(expiration_in(60))), 3600);
    auto r = p->refresh_credentials(accept);
    ASSERT_TRUE(r.credentials);
    EXPECT_EQ(r.delay_us, 3600ull * 1'000'000);
    EXPECT_EQ(p->expiration, 0);  // the fetched expiration plays no part
    EXPECT_GT(p->last_refresh, 0);

    // 100 seconds after the fetch: the rest of the hour, nothing fetched.
    p->last_refresh = ::time(nullptr) - 100;
    r = p->refresh_credentials(accept);
    EXPECT_FALSE(r.credentials);
    // 3600 - 100 leaves 3500 seconds; the lower bound allows for the clock moving on by one second
    // in between.
    EXPECT_GE(r.delay_us, 3499ull * 1'000'000);
    EXPECT_LE(r.delay_us, 3500ull * 1'000'000);
    EXPECT_EQ(runs(), 1);

    // After the hour: fetched again, the same set not offered again.
    p->last_refresh = ::time(nullptr) - 3601;
    r = p->refresh_credentials(accept);
    ASSERT_TRUE(r.credentials);
    EXPECT_EQ(r.delay_us, 3600ull * 1'000'000);
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(accepted, 1);

    // A refused set resets the schedule.
    std::ofstream(dir_ + "/doc.json") << R"({"AccessKeyId":"kid2","AccessKeySecret":"s2"})";
    // One second after 1970 is long past the hour, so a fetch is due, and the changed document
    // makes it a new set to offer.
    p->last_refresh = 1;
    accept_answer = false;
    r = p->refresh_credentials(accept);
    EXPECT_FALSE(r.credentials);
    EXPECT_EQ(r.delay_us, kPoll);
    EXPECT_EQ(p->last_refresh, 0);
    // The set accepted earlier stays in place when its successor is refused.
    EXPECT_EQ(p->credentials.access_key_id, "kid");
}

// The error lines hold a backtick where the script's path goes. "broken-key" and its newline make
// the 11 bytes, 2097152 bytes of output exceed the limit of 1048576, and a bare echo prints a
// newline, which is reported as not JSON rather than as empty.
TEST_F(ProcessProvider, FailedCommandsAreRetriedAndLogged) {
    struct Case {
        std::string body;
        int result;
        std::string error_line;
    } cases[] = {
        {"echo broken-key >&2; exit 3", 3, "Failed to run command '`': exit status 3, stderr: 11 bytes"},
        {R"(echo '{"AccessKeyId":"kid"}')", -EINVAL, "failed to parse credential from cmd: '`': AccessKeySecret is missing"},
        {"echo", -EINVAL, "failed to parse credential from cmd: '`': the document is not JSON"},
        {"head -c 2097152 /dev/zero", -ENOMEM, "Failed to run command '`': output larger than 1048576 bytes"},
        {"kill -9 $$", -1, "Failed to run command '`': ended by signal 9 (Killed)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string command = script("fail" + std::to_string(n++) + ".sh", c.body);
        auto p = provider(command + " --flag");
        std::string error_line = c.error_line;
        // The arguments may carry a secret: only the program is named.
        error_line.replace(error_line.find('`'), 1, command);
        // The capture keeps the lines of earlier cases, so the counts below start here.
        size_t from = log_.texts().size();
        auto r = p->refresh_credentials(accept);
        EXPECT_FALSE(r.credentials) << c.body;
        EXPECT_EQ(r.delay_us, kPoll);
        EXPECT_EQ(accepted, 0);
        // One refresh makes three attempts, numbered 0 to 2, and each logs its own completion line
        // besides the error line.
        for (int attempt = 0; attempt < 3; attempt++) {
            EXPECT_EQ(count_messages("get_credentials attempt " + std::to_string(attempt) + " completed in ", from), 1);
        }
        EXPECT_EQ(count_messages(error_line, from), 3) << c.body;
        EXPECT_TRUE(log_hides("--flag")) << c.body;
        auto m = messages(from);
        // The second message of the refresh must carry the result code, for example ", r: 3" for
        // exit status 3.
        EXPECT_NE(m[1].find(", r: " + std::to_string(c.result)), std::string::npos) << m[1];
    }
    // A command's error text may repeat its secrets: only its length is logged.
    EXPECT_TRUE(log_hides("broken-key"));
}

// Each way a run can fail, in the words of its error line: never a bare
// number such as the 2 of a program that does not exist.
TEST(ProcessProviderFailureText, NamesTheProblem) {
    const struct {
        int r;
        // Needed because the result alone is ambiguous: 2 is ENOENT when the start error is set
        // but an exit status when it is not, and -1 occurs both for a signal and for a failed
        // start.
        ProcessEnd end;
        size_t error_bytes;
        std::string text;
    } cases[] = {
        {ENOENT, {ENOENT, 0}, 0, "command not found"},
        {EACCES, {EACCES, 0}, 0, "cannot be started: Permission denied"},
        {-ETIMEDOUT, {}, 0, "no answer within 10 s"},
        {-ENOMEM, {}, 5, "output larger than 1048576 bytes, stderr: 5 bytes"},
        {-1, {0, SIGKILL}, 0, "ended by signal 9 (Killed)"},
        {2, {}, 7, "exit status 2, stderr: 7 bytes"},
        {-1, {EMFILE, 0}, 0, "cannot be started: Too many open files"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessCredentialsProvider::failure_text(c.r, c.end, c.error_bytes), c.text) << c.r;
    }
}

TEST_F(ProcessProvider, AProgramThatDoesNotExistIsNamedSo) {
    auto p = provider("/no/such/credential-command --token x");
    CredentialParameters out;
    int64_t expiration = 0;
    // Called directly, so there is one attempt and one error line. The quote closes right after
    // the path, which shows that the arguments are left out.
    EXPECT_NE(p->get_credentials(out, expiration), 0);
    EXPECT_EQ(count_messages("Failed to run command '/no/such/credential-command': command not found"), 1);
}

TEST_F(ProcessProvider, CommandThatCannotBeSplitNeverRuns) {
    ::unsetenv("ZELFS_CREDS_UNSET_VARIABLE");
    // The split happens in the constructor, so the failure is logged before any fetch and
    // command_tokens stays empty; get_credentials then returns -EINVAL.
    auto p = std::make_unique<ProcessCredentialsProvider>("/bin/echo ${ZELFS_CREDS_UNSET_VARIABLE}", 0);
    EXPECT_TRUE(p->command_tokens.empty());
    EXPECT_EQ(count_messages("Failed to split the credential command: it holds an undefined shell variable"), 1);
    EXPECT_TRUE(log_hides("ZELFS_CREDS_UNSET_VARIABLE"));
    CredentialParameters out;
    int64_t expiration = 0;
    EXPECT_EQ(p->get_credentials(out, expiration), -EINVAL);
}

TEST_F(ProcessProvider, SplitsQuotedWords) {
    // Prints each argument followed by a bar, so the word boundaries can be seen: the quoted pair
    // must arrive as one argument.
    std::string command = script("args.sh", "printf '%s|' \"$@\" > " + dir_ + "/args\necho '{\"AccessKeyId\":\"a\",\"AccessKeySecret\":\"b\"}'");
    ProcessCredentialsProvider p(command + " 'two words' plain", 0);
    CredentialParameters out;
    int64_t expiration = 0;
    ASSERT_EQ(p.get_credentials(out, expiration), 0);
    EXPECT_EQ(read_file("args"), "two words|plain|");
    EXPECT_EQ(expiration, -1);
}

TEST_F(ProcessProvider, CommandSeesNoInheritedDescriptor) {
    int fd = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a careless part of the program might
    ASSERT_GE(fd, 0);
    // The copy made by dup2 has no close-on-exec flag, so it would reach the command unless the
    // provider keeps it out. The high number keeps it apart from descriptors the shell opens
    // itself.
    ASSERT_EQ(::dup2(fd, 200), 200);
    ::close(fd);
    // $$ is the shell's process ID, so the listing shows the shell's descriptors and not those of
    // ls.
    auto p = provider(script("fds.sh", "ls /proc/$$/fd > " + dir_ + "/fds\necho '{\"AccessKeyId\":\"a\",\"AccessKeySecret\":\"b\"}'"));
    auto r = p->refresh_credentials(accept);
    ::close(200);
    ASSERT_TRUE(r.credentials);
    std::istringstream fds(read_file("fds"));
    std::vector<int> seen;
    for (int n; fds >> n;) seen.push_back(n);
    // The shell's own descriptors: standard input and the two pipes, and
    // the file it redirects to while ls runs (on 1, the pipe moved above).
    for (int expected : {0, 1, 2}) EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), 200), seen.end());
}

TEST_F(ProcessProvider, CommandThatClosesItsOutputsAndRunsOnIsKilledAtTheLimit) {
    // Run once through get_credentials alone: three attempts would take 30 s.
    ProcessCredentialsProvider p(script("hang.sh", "exec >&- 2>&-\nsleep 30"), 0);
    CredentialParameters out;
    int64_t expiration = 0;
    EXPECT_EQ(p.get_credentials(out, expiration), -ETIMEDOUT);
    EXPECT_EQ(count_messages("Failed to run command '" + p.command + "': no answer within 10 s"), 1);
}

// The base class has nothing to fetch with, so it returns no set, asks to be called again after
// the usual delay and never calls the callback.
TEST(CredentialsProviderBase, WithoutFetcherFailsAtOnce) {
    CredentialsProvider p;
    int accepted = 0;
    auto r = p.refresh_credentials([&](const CredentialParameters&) { return ++accepted > 0; });
    EXPECT_FALSE(r.credentials);
    EXPECT_EQ(r.delay_us, kPoll);
    EXPECT_EQ(accepted, 0);
}

}  // namespace
}  // namespace ZelFileSystem
