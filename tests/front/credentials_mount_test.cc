// Mounts whose keys come from a credential process or an instance role: the
// stores start without keys, the file system fetches, proves and installs
// credentials, and a rotation reaches every request without a remount.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/front/waiting_credential_command.h"
#include "tests/front/zelsim_mount.h"

namespace {

using zelfs::testing::FaultRule;
using zelfs::testing::wait_until;
using zelfs::testing::Zelsim;
using zelfs::testing::ZelsimMount;

constexpr char kFirstId[] = "proc-first-id";
constexpr char kFirstSecret[] = "proc-first-secret-81c2";
constexpr char kSecondId[] = "proc-second-id";
constexpr char kSecondSecret[] = "proc-second-secret-f07d";

void write_text(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

std::string key_document(const std::string& id, const std::string& secret) {
    return "{\"AccessKeyId\": \"" + id + "\", \"AccessKeySecret\": \"" + secret + "\"}\n";
}

// A credential process that counts its runs and prints `creds.json`, or
// fails when that file is missing.
class CredentialScript {
public:
    CredentialScript() {
        write_text(path(), "#!/bin/sh\necho run >> " + dir_.sub("runs") + "\nexec cat " + dir_.sub("creds.json") + "\n",
                   0700);
    }
    std::string path() const { return dir_.sub("creds.sh"); }
    void print(const std::string& id, const std::string& secret) { print_document(key_document(id, secret)); }
    void print_document(const std::string& document) {
        write_text(dir_.sub("creds.json.new"), document);
        ::rename(dir_.sub("creds.json.new").c_str(), dir_.sub("creds.json").c_str());
    }
    size_t runs() const {
        const std::string text = read_file(dir_.sub("runs"));
        return std::count(text.begin(), text.end(), '\n');
    }

private:
    TempDir dir_;
};

// The key ids that signed the bucket's requests logged after the first `from`.
std::vector<std::string> signing_ids(const Zelsim& zelsim, size_t from = 0) {
    std::vector<std::string> ids;
    const auto all = zelsim.requests();
    for (size_t i = from; i < all.size(); ++i) {
        const std::string* auth = all[i].header("Authorization");
        if (!auth) continue;
        const size_t at = auth->find("Credential=");
        if (at != std::string::npos) {
            ids.push_back(auth->substr(at + 11, auth->find('/', at) - at - 11));
        } else if (const size_t sp = auth->find(' '); sp != std::string::npos) {
            ids.push_back(auth->substr(sp + 1, auth->rfind(':') - sp - 1));
        }
    }
    return ids;
}

// The key id that signs a new request through the mount (a lookup of a
// fresh name), or empty when none was logged.
std::string id_signing_next_request(const Zelsim& zelsim, const ZelsimMount& mount) {
    const size_t mark = zelsim.requests().size();
    struct stat st;
    ::stat(mount.path("probe-" + std::to_string(mark)).c_str(), &st);
    const auto ids = signing_ids(zelsim, mark);
    return ids.empty() ? "" : ids.back();
}

std::vector<std::string> two_key_zelsim_args() {
    return {"--key", std::string(kFirstId) + ":" + kFirstSecret, "--key", std::string(kSecondId) + ":" + kSecondSecret,
            "--bucket", "demo"};
}

TEST(CredentialsMountTest, ProcessCredentialsRotateWhileTheMountServes) {
    Zelsim zelsim(two_key_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    CredentialScript script;
    script.print(kFirstId, kFirstSecret);
    ZelsimMount mount(zelsim,
                      {"--credential_process=" + script.path(), "--credential_refresh_interval=1", "--log_level=debug"},
                      {});
    ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
    ASSERT_EQ(::mkdir(mount.path("before").c_str(), 0755), 0);
    const auto first = signing_ids(zelsim);
    ASSERT_FALSE(first.empty());
    for (const auto& id : first) EXPECT_EQ(id, kFirstId);

    script.print(kSecondId, kSecondSecret);
    // The new pair is proven with a bucket check before the stores take it.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto ids = signing_ids(zelsim);
            return std::find(ids.begin(), ids.end(), kSecondId) != ids.end();
        },
        30));
    // Installed one store after another right after the check.
    ASSERT_TRUE(wait_until([&] { return id_signing_next_request(zelsim, mount) == kSecondId; }, 30));
    ASSERT_EQ(::mkdir(mount.path("after").c_str(), 0755), 0);
    struct stat st;
    EXPECT_EQ(::stat(mount.path("before").c_str(), &st), 0);
    EXPECT_GE(script.runs(), 2u);

    const std::string log = mount.log();
    for (const char* secret : {kFirstSecret, kSecondSecret}) EXPECT_FALSE(contains(log, secret)) << secret;
    // Key ids are not logged either.
    EXPECT_FALSE(contains(log, kFirstId));
    EXPECT_FALSE(contains(log, kSecondId));
    EXPECT_TRUE(mount.unmount());
}

TEST(CredentialsMountTest, FailingProcessOrRefusedKeysStopTheStart) {
    struct Case {
        const char* name;
        std::string document;  // printed by the process; none: it fails
        int want_status;
        const char* want_log;
        size_t want_runs;
        std::string want_reason;  // the console's first line; ` stands for the command
        std::string command = "";  // instead of the script
    };
    const std::string secret = kFirstSecret;
    const std::vector<Case> cases = {
        // Three attempts, then init fails with -EINVAL.
        {"the process fails", "", 1, "fail to check bucket with error -22", 3,
         "ERROR: Failed to run command '`': exit status 1, stderr: "},
        {"the command does not exist", "", 1, "fail to check bucket with error -22", 0,
         "ERROR: Failed to run command '`': command not found\n", "/no/such/credential-command"},
        // The bucket check with the fetched pair is refused: -EACCES.
        {"the pair is refused", key_document(kFirstId, "not-the-secret"), 1,
         "fail to validate credentials, check_bucket r: -13", 1, "ERROR: Operation on [] failed!"},
        // A number is never a key.
        {"the key id is no string", "{\"AccessKeyId\": 12345, \"AccessKeySecret\": \"" + secret + "\"}\n", 1,
         "fail to check bucket with error -22", 3,
         "ERROR: failed to parse credential from cmd: '`': AccessKeyId is not a string\n"},
        {"the secret is missing", "{\"AccessKeyId\": \"" + std::string(kFirstId) + "\"}\n", 1,
         "fail to check bucket with error -22", 3,
         "ERROR: failed to parse credential from cmd: '`': AccessKeySecret is missing\n"},
        {"the expiry is no date",
         "{\"AccessKeyId\": \"" + std::string(kFirstId) + "\", \"AccessKeySecret\": \"" + secret +
             "\", \"Expiration\": \"in an hour\"}\n",
         1, "fail to check bucket with error -22", 3,
         "ERROR: failed to parse credential from cmd: '`': Expiration is not a date of the form YYYY-MM-DDThh:mm:ssZ\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Zelsim zelsim(two_key_zelsim_args());
        ASSERT_TRUE(zelsim.started());
        CredentialScript script;
        if (!c.document.empty()) script.print_document(c.document);
        const std::string command = c.command.empty() ? script.path() : c.command;
        // A token among the command's arguments stays out of every message.
        ZelsimMount mount(zelsim, {"--credential_process=" + command + " cmd-token-1d9", "--log_level=debug"}, {});
        EXPECT_EQ(mount.start().status, c.want_status) << mount.start().err;
        const std::string log = mount.log();
        EXPECT_TRUE(contains(log, c.want_log)) << log;
        EXPECT_EQ(script.runs(), c.want_runs);
        EXPECT_TRUE(zelfs::testing::mounts_line(mount.path()).empty());
        // The reason on one line, then where the log is.
        const std::string& err = mount.start().err;
        std::string reason = c.want_reason;
        if (const size_t at = reason.find('`'); at != std::string::npos) reason.replace(at, 1, command);
        EXPECT_TRUE(err.starts_with(reason)) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        EXPECT_TRUE(err.ends_with("ERROR: failed to mount zelfs2, see more details in log dir: " + mount.log_dir() + "\n"))
            << err;
        for (const std::string hidden : {"not-the-secret", kFirstSecret, kFirstId, "cmd-token-1d9"}) {
            EXPECT_FALSE(contains(log, hidden)) << hidden;
            EXPECT_FALSE(contains(err, hidden)) << hidden;
        }
    }
}

// A line end in a key id, secret or token would close its header line and
// start one of the sender's choosing: each source is refused before any
// signed request, on one line that names the source and shows no value.
TEST(CredentialsMountTest, ControlCharactersInKeysAreRefusedFromEverySource) {
    const std::string role_path = "/latest/meta-data/vro/security-credentials/reader";
    const std::string injected_id = "inj-id-7c1\r\nX-Injected: yes";
    struct Case {
        const char* name;
        std::vector<std::string> options;  // ` stands for a file holding `conf`, `{role}` for the role's URL
        std::vector<std::string> env;
        std::string document;  // printed by the credential command, or served as the role's (one line)
        std::string conf;
        std::string want_reason;
    };
    const std::string secret = kFirstSecret;
    const std::string evil_token_document = "{\"AccessKeyId\": \"" + std::string(kFirstId) +
                                            "\", \"AccessKeySecret\": \"" + secret +
                                            "\", \"SecurityToken\": \"CTOK-5e2\\r\\nX-Evil: 1\"}";
    const std::string environment = "the environment variables ZEL_ACCESS_KEY_ID and ZEL_ACCESS_KEY_SECRET";
    const std::string options = "the options --zel_access_key_id and --zel_access_key_secret";
    const std::vector<Case> cases = {
        {"the environment's key id",
         {},
         {"ZEL_ACCESS_KEY_ID=" + injected_id, "ZEL_ACCESS_KEY_SECRET=" + secret},
         "",
         "",
         "Refused the credentials from " + environment + ": the access key id holds a control character"},
        {"the environment's secret",
         {},
         {"ZEL_ACCESS_KEY_ID=inj-id-7c1", "ZEL_ACCESS_KEY_SECRET=sec-1f4\x1b[2J"},
         "",
         "",
         "Refused the credentials from " + environment + ": the access key secret holds a control character"},
        {"the options' key id",
         {"--zel_access_key_id=" + injected_id, "--zel_access_key_secret=" + secret},
         {},
         "",
         "",
         "Refused the credentials from " + options + ": the access key id holds a control character"},
        {"a flag file's secret",
         {"-c", "`"},
         {},
         "",
         "--zel_access_key_id=inj-id-7c1\n--zel_access_key_secret=sec-1f4\x1bX\n",
         "Refused the credentials from " + options + ": the access key secret holds a control character"},
        {"the command's token",
         {"--credential_process=`"},
         {},
         evil_token_document,
         "",
         "Refused the credentials from credential command '`': the security token holds a control character"},
        {"the role's token",
         {"--vro_role={role}"},
         {},
         evil_token_document,
         "",
         "Refused the credentials from instance role {role}: the security token holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto zelsim_args = two_key_zelsim_args();
        zelsim_args.insert(zelsim_args.end(), {"--role", "reader"});
        Zelsim zelsim(zelsim_args);
        ASSERT_TRUE(zelsim.started());
        const std::string role = "http://127.0.0.1:" + std::to_string(zelsim.imds_port()) + role_path;
        CredentialScript script;
        script.print_document(c.document);
        if (!c.document.empty()) {
            ASSERT_EQ(zelsim.add_fault(
                          FaultRule("respond").method("GET").key_prefix(role_path).text("body", c.document)),
                      200);
        }
        TempDir conf_dir;
        write_text(conf_dir.sub("zelfs2.conf"), c.conf);
        auto fill = [&](std::string text) {
            if (const size_t at = text.find('`'); at != std::string::npos)
                text.replace(at, 1, c.conf.empty() ? script.path() : conf_dir.sub("zelfs2.conf"));
            if (const size_t at = text.find("{role}"); at != std::string::npos) text.replace(at, 6, role);
            return text;
        };
        std::vector<std::string> args;
        for (const auto& option : c.options) args.push_back(fill(option));
        ZelsimMount mount(zelsim, args, c.env);
        EXPECT_EQ(mount.start().status, 1) << mount.start().err;
        const std::string& err = mount.start().err;
        EXPECT_TRUE(err.starts_with("ERROR: " + fill(c.want_reason) + "\n")) << err;
        const std::string log = mount.log();
        for (const std::string hidden :
             {"X-Injected", "X-Evil", "inj-id-7c1", "sec-1f4", "CTOK-5e2", kFirstSecret}) {
            EXPECT_FALSE(contains(err, hidden)) << hidden;
            EXPECT_FALSE(contains(log, hidden)) << hidden;
        }
        // Nothing went out signed, let alone with a header of the input's.
        for (const auto& request : zelsim.requests()) {
            EXPECT_EQ(request.header("Authorization"), nullptr) << request.target;
            EXPECT_EQ(request.header("X-Injected"), nullptr) << request.target;
            EXPECT_EQ(request.header("X-Evil"), nullptr) << request.target;
        }
        EXPECT_TRUE(zelfs::testing::mounts_line(mount.path()).empty());
    }
}

TEST(CredentialsMountTest, NoSecretReachesTheCommandTheArgumentsOrTheLog) {
    Zelsim zelsim(two_key_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    CredentialScript script;
    script.print(kFirstId, kFirstSecret);
    // The command leaves its environment beside its script.
    TempDir seen;
    const std::string env_dump = seen.sub("env");
    write_text(seen.sub("creds.sh"), "#!/bin/sh\nenv > " + env_dump + "\nexec " + script.path() + "\n", 0700);
    const std::vector<std::string> secrets{"env-key-id-5d1", "env-key-secret-9a7", "proxy-password-c3e",
                                           "hdfs-token-77b", "flag-secret-e20",  "command-token-4f0"};
    // A credential command may carry a token among its arguments.
    ZelsimMount mount(zelsim,
                      {"--credential_process=" + seen.sub("creds.sh") + " --token " + secrets[5], "--log_level=debug",
                       "--zel_hdfs_client_options=fs.zel.token=" + secrets[3],
                       "--zel_access_key_secret=" + secrets[4]},
                      {"ZEL_ACCESS_KEY_ID=" + secrets[0], "ZEL_ACCESS_KEY_SECRET=" + secrets[1],
                       "ZELFS_PROXY=http://user:" + secrets[2] + "@127.0.0.1:1"});
    ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
    ASSERT_GT(mount.daemon_pid(), 0);
    const std::string proc = "/proc/" + std::to_string(mount.daemon_pid());
    const std::string cmdline = read_file(proc + "/cmdline"), environ = read_file(proc + "/environ");
    const std::string command_env = read_file(env_dump), log = mount.log();
    ASSERT_TRUE(contains(command_env, "PATH=")) << command_env;
    for (const auto& secret : secrets) {
        EXPECT_FALSE(contains(cmdline, secret)) << secret;
        EXPECT_FALSE(contains(environ, secret)) << secret;
        EXPECT_FALSE(contains(command_env, secret)) << secret;
        EXPECT_FALSE(contains(log, secret)) << secret;
    }
    EXPECT_TRUE(mount.unmount());
}

// The mount's threads block every signal; the command starts as from a
// shell, so that what it starts ends on SIGTERM. dd, no shell (a shell
// clears its mask), copies what the kernel says of it; its output is no
// credential document, so the mount does not start.
TEST(CredentialsMountTest, TheCommandStartsWithNoSignalBlocked) {
    Zelsim zelsim(two_key_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    TempDir seen;
    const std::string status = seen.sub("status");
    ZelsimMount mount(zelsim, {"--credential_process=/bin/dd if=/proc/self/status of=" + status + " status=none"}, {});
    EXPECT_NE(mount.start().status, 0);
    const std::string text = read_file(status);
    EXPECT_TRUE(contains(text, "\nSigBlk:\t0000000000000000\n")) << text;
}

// Once it holds keys the mount cannot be dumped: no core file, and no other
// process of its user, reads them out of its memory. The kernel shows it by
// giving the /proc files of such a process to root, whoever runs it.
TEST(CredentialsMountTest, TheMountCannotBeDumpedWhileItFetchesKeys) {
    zelfs::testing::WaitingCredentialCommand command(65534);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string mnt = dir.sub("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    const pid_t runner = spawn_zelfs({"mount", mnt, "-f", "--log_dir=/dev/stdout", "--zel_endpoint=http://127.0.0.1:1",
                                      "--zel_bucket=b", "--enable_admin_server=false",
                                      "--credential_process=" + command.path() + " --token cp-token"},
                                     {}, "", dir.sub("out"), dir.sub("err"), "nobody");
    const pid_t mount = command.wait_for_mount();
    const std::string proc = "/proc/" + std::to_string(mount);
    struct stat st {};
    const bool seen = mount > 0 && ::stat((proc + "/environ").c_str(), &st) == 0;
    const std::string status = seen ? read_file(proc + "/status") : "";
    command.release();
    EXPECT_NE(wait_zelfs(runner), 0);
    ASSERT_TRUE(seen) << read_file(dir.sub("out")) << read_file(dir.sub("err"));
    EXPECT_TRUE(contains(status, "\nUid:\t65534\t")) << status;
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(CredentialsMountTest, RoleCredentialsAreFetchedAndARotationIsPickedUp) {
    // Short-lived role credentials: the provider looks again every 15 s and
    // fetches each time, since fewer than 20 minutes remain.
    Zelsim zelsim({"--key", "kid:ksecret", "--bucket", "demo", "--role", "reader", "--imds-require-token", "--cred-ttl",
                   "120"});
    ASSERT_TRUE(zelsim.started());
    const std::string role =
        "http://127.0.0.1:" + std::to_string(zelsim.imds_port()) + "/latest/meta-data/vro/security-credentials/reader";
    // With both sources given the role is used.
    CredentialScript script;
    script.print(kFirstId, kFirstSecret);
    ZelsimMount mount(zelsim, {"--vro_role=" + role, "--credential_process=" + script.path(), "--log_level=debug"},
                      {});
    ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
    EXPECT_EQ(script.runs(), 0u);
    ASSERT_EQ(::mkdir(mount.path("d").c_str(), 0755), 0);
    const auto ids = signing_ids(zelsim);
    ASSERT_FALSE(ids.empty());
    const std::string first = ids.back();
    EXPECT_TRUE(first.starts_with("STS.")) << first;

    ASSERT_EQ(zelsim.rotate_credentials(), 200);
    std::string now;
    EXPECT_TRUE(wait_until(
        [&] {
            now = id_signing_next_request(zelsim, mount);
            return now.starts_with("STS.") && now != first;
        },
        60))
        << now;
    struct stat st;
    EXPECT_EQ(::stat(mount.path("d").c_str(), &st), 0);
    // Neither the key id nor the token reaches the log, even at DEBUG.
    EXPECT_FALSE(contains(mount.log(), first));
    EXPECT_FALSE(contains(mount.log(), now));
    EXPECT_TRUE(mount.unmount());
}

}  // namespace
