// Start-ups that must fail, each with its message and exit status, run
// through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "front/fs_options_init.h"
#include "tests/front/run_zelfs.h"

namespace {

// A start without --zel_bucket is refused for that alone, as the end of
// OptionsRefusedAtParsingSayWhyOnOneLine shows, so these options let the other cases get as far as
// the failure they are about.
const std::vector<std::string> kStore{"--zel_endpoint=http://127.0.0.1:1", "--zel_bucket=b"};

// Inserts the store options right after the subcommand, so {"mount", mnt, X} becomes {"mount",
// endpoint, bucket, mnt, X}. A case that passes its own --zel_bucket or --zel_endpoint thus has it
// later on the command line than the default, and the expected errors name that later value. args
// must hold at least the subcommand, since begin() + 1 is not valid on an empty vector.
std::vector<std::string> with_store(std::vector<std::string> args) {
    args.insert(args.begin() + 1, kStore.begin(), kStore.end());
    return args;
}

}  // namespace

TEST(MountStartupFailure, MountPointAndDirectoryChecks) {
    TempDir dir;
    const std::string empty = dir.sub("empty"), full = dir.sub("full"), link = dir.sub("link");
    const std::string cache = dir.sub("cache");
    mkdir(empty.c_str(), 0755);
    mkdir(full.c_str(), 0755);
    mkdir(cache.c_str(), 0755);
    std::ofstream(full + "/f") << "x";
    std::ofstream(cache + "/f") << "x";
    // The link leads to an empty directory that is itself a fit mount point, so the "not a
    // directory" expected for it is about the link and not about its target.
    symlink(empty.c_str(), link.c_str());
    // A link planted where a cache directory of an earlier mount would be.
    const std::string linked_cache = dir.sub("linked_cache");
    // Like cache, this directory holds one entry, but the messages differ: a plain file gives "is
    // not empty", while a symbolic link is reported by its name. Mode 0700 keeps the refusal of
    // directories writable by others out of this case.
    mkdir(linked_cache.c_str(), 0700);
    symlink("/etc", (linked_cache + "/abc").c_str());
    struct Case {
        std::vector<std::string> args;
        // Compared with the whole of stderr. An empty string means the text is not compared, as
        // for the log directory inside the mount point, where the exit status and the empty stdout
        // are checked.
        std::string err;
        // The directory the child starts in. The relative mount point "full" needs it to resolve,
        // and its message must show the path as it was typed, not made absolute.
        std::string cwd = "";
    };
    // Descriptor 99 is sure to be closed in the child, because spawn_zelfs closes everything from
    // 3 up before the exec. The mount point "ignored" in that case does not exist, and the error
    // must still be the descriptor's.
    const Case cases[] = {
        {{"mount", link}, "ERROR: MOUNTPOINT " + link + ": not a directory\n"},
        {{"mount", dir.sub("missing")}, "ERROR: MOUNTPOINT " + dir.sub("missing") + ": No such file or directory\n"},
        {{"mount"}, "ERROR: cannot normalize MOUNTPOINT: \n"},
        {{"mount", full}, "ERROR: MOUNTPOINT directory " + full + " is not empty.\n"},
        {{"mount", "full"}, "ERROR: MOUNTPOINT directory full is not empty.\n", dir.path()},
        {{"mount", empty, "--log_dir=logs"}, "ERROR: directory must be an absolute path: logs\n"},
        {{"mount", empty, "--log_dir=" + dir.sub("log"), "--disk_data_cache_dir=" + cache},
         "ERROR: disk cache directory " + cache + " is not empty\n"},
        {{"mount", empty, "--log_dir=" + dir.sub("log"), "--disk_data_cache_dir=" + linked_cache},
         "ERROR: disk cache directory " + linked_cache + " holds a symbolic link: abc\n"},
        {{"mount", empty, "--log_dir=" + empty + "/log"}, ""},
        {{"mount", "ignored", "--fuse_device_fd=99"}, "ERROR: invalid fuse_device_fd 99: not an open descriptor\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_zelfs(with_store(c.args), {}, c.cwd);
        EXPECT_EQ(run.status, 1) << c.args.back() << run.err;
        if (!c.err.empty()) {
            // No keys are passed and spawn_zelfs removes the key variables, so a start that got
            // past the check under test would still exit with 1 for its empty credential. The
            // exact text is what ties the failure to the right check.
            EXPECT_EQ(run.err, c.err) << c.args.back();
        }
        EXPECT_EQ(run.out, "");
    }
}

// The same missing credential is reported in two ways. A foreground start also prints its log, so
// its messages are searched for in the output; a background start prints just two lines, compared
// as a whole, and the details are looked up in its log file.
TEST(MountStartupFailure, NoKeysInTheForegroundAndTheBackground) {
    TempDir dir;
    const std::string mnt = dir.sub("mnt"), full = dir.sub("full"), log = dir.sub("log");
    mkdir(mnt.c_str(), 0755);
    mkdir(full.c_str(), 0755);
    std::ofstream(full + "/f") << "x";

    // A failed mount exits with 1, not with its negative error taken as a
    // byte (234 for -EINVAL), which would read as a death by a signal.
    const auto fg = run_zelfs(with_store({"mount", mnt, "-f"}));
    EXPECT_EQ(fg.status, 1);
    EXPECT_NE(fg.err.find("empty credential, please set ak/sk, vro_role or credential_process"), std::string::npos)
        << fg.err;
    EXPECT_NE(fg.err.find("ERROR: failed to mount zelfs2, see more details in logs\n"), std::string::npos);

    // In the background the starting process exits with the daemon's status
    // byte; a non-empty mount point is taken with nonempty.
    const auto bg = run_zelfs(with_store({"mount", full, "--nonempty", "--log_dir=" + log}));
    EXPECT_EQ(bg.status, 1);
    // The error that ended the start-up comes first, then where the log is.
    EXPECT_EQ(bg.err,
              "ERROR: empty credential, please set ak/sk, vro_role or credential_process\n"
              "ERROR: failed to mount zelfs2, see more details in log dir: " + log + "/root\n");
    EXPECT_EQ(bg.out, "");
    // The log file lies in a subdirectory named after the user that mounts. The path is fixed to
    // "root" here, and later tests hand directories to another user with chown, so these tests
    // have to run as root.
    const std::string text = read_file(log + "/root/zelfs2.log");
    EXPECT_NE(text.find("empty credential"), std::string::npos) << text;
    EXPECT_NE(text.find("create_background_obj_stores failed, please check your zel config"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // Start-up made both directories. The shared one is open to all users with the sticky bit, so
    // that users can add their own subdirectory but not remove another's; the subdirectory is
    // private. The mask 07777 drops the file type and keeps the sticky bit, so 01777 is told apart
    // from 0777.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(stat((log + "/root").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The counterpart of the 01777 above: a log directory that exists before the start is used as it
// is and not opened to others. A start that fails for lack of keys is enough to show it, since the
// log is already being written when the empty credential is found.
TEST(MountStartupFailure, ExistingLogDirectoryKeepsItsMode) {
    TempDir dir;
    const std::string mnt = dir.sub("mnt"), log = dir.sub("log");
    mkdir(mnt.c_str(), 0755);
    mkdir(log.c_str(), 0750);
    // The mode given to mkdir is cut by the umask, so chmod sets it exactly; the comparison at the
    // end then holds under whatever umask the test runs.
    chmod(log.c_str(), 0750);
    const auto run = run_zelfs(with_store({"mount", mnt, "--log_dir=" + log}));
    EXPECT_EQ(run.status, 1);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// A log directory that another user could have prepared or could swap: the
// mount does not start, says which directory and why, and writes no file
// through it.
TEST(MountStartupFailure, LogDirectoriesOthersCanRedirectAreRefused) {
    // The expected messages call this user "nobody", so the machine's user database has to give
    // that name to uid 65534.
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        // Puts one fault into a layout that would otherwise be accepted. log and elsewhere exist
        // when it runs, but user does not, so a case can create it as a link, a directory or a
        // plain file.
        std::function<void(const std::string& log, const std::string& user, const std::string& elsewhere)> make;
        // Selects the path the message must blame: "log" for the directory given with --log_dir,
        // "user" for the one named root inside it.
        std::string dir;  // "log" or "user"
        std::string why;
    };
    const Case cases[] = {
        {"log_dir owned by another user",
         [](auto& log, auto&, auto&) { ASSERT_EQ(chown(log.c_str(), kOther, kOther), 0); }, "log",
         "is owned by another user (nobody)"},
        {"log_dir writable by all, not sticky", [](auto& log, auto&, auto&) { chmod(log.c_str(), 0777); }, "log",
         "is writable by others and not sticky"},
        {"user directory is a link",
         [](auto&, auto& user, auto& elsewhere) { ASSERT_EQ(symlink(elsewhere.c_str(), user.c_str()), 0); }, "user",
         "is a symbolic link"},
        {"user directory owned by another user",
         [](auto&, auto& user, auto&) {
             mkdir(user.c_str(), 0700);
             ASSERT_EQ(chown(user.c_str(), kOther, kOther), 0);
         },
         "user", "is not owned by the mount's user"},
        {"user directory writable by all",
         [](auto&, auto& user, auto&) {
             mkdir(user.c_str(), 0700);
             // mkdir alone would not do: under a umask of 022 a requested 0777 becomes 0755, which
             // others cannot write to, and the case would lose its fault.
             chmod(user.c_str(), 0777);
         },
         "user", "is writable by others"},
        {"user directory is a file", [](auto&, auto& user, auto&) { std::ofstream(user) << "x"; }, "user",
         "is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new tree, because the links, owners and modes set by make would
        // otherwise carry over into the next one.
        TempDir dir;
        const std::string mnt = dir.sub("mnt"), log = dir.sub("log"), user = log + "/root";
        const std::string elsewhere = dir.sub("elsewhere");
        mkdir(mnt.c_str(), 0755);
        mkdir(log.c_str(), 0755);
        mkdir(elsewhere.c_str(), 0700);
        c.make(log, user, elsewhere);
        const auto run = run_zelfs(with_store({"mount", mnt, "--log_dir=" + log}));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "ERROR: log directory " + (c.dir == "log" ? log : user) + " " + c.why +
                               "; choose another with --log_dir\n");
        EXPECT_EQ(run.out, "");
        struct stat st;
        // In the link case user leads to elsewhere, so a log opened through it would show up under
        // exactly this name. In the other cases nothing points there and the check holds
        // trivially.
        EXPECT_NE(stat((elsewhere + "/zelfs2.log").c_str(), &st), 0);
    }
    // A shared directory with the sticky bit is what start-up makes itself.
    TempDir dir;
    const std::string mnt = dir.sub("mnt"), log = dir.sub("log");
    mkdir(mnt.c_str(), 0755);
    mkdir(log.c_str(), 0755);
    // The sticky bit is the one difference from the 0777 case refused above. That this directory
    // is accepted shows in the start getting as far as the empty credential and writing that to
    // the log inside it.
    chmod(log.c_str(), 01777);
    const auto run = run_zelfs(with_store({"mount", mnt, "--log_dir=" + log}));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(read_file(log + "/root/zelfs2.log"), "empty credential")) << run.err;
}

// The disk cache, staging and log directories, and every directory and link
// they are reached through: what another user could have placed or can
// change stops the start with one line naming the option.
TEST(MountStartupFailure, DirectoriesOthersCouldPlaceOrChangeAreRefused) {
    constexpr uid_t kOther = 65534;
    TempDir dir;
    const std::string mnt = dir.sub("mnt"), log = dir.sub("log"), other = dir.sub("other");
    const std::string elsewhere = dir.sub("elsewhere");
    mkdir(mnt.c_str(), 0755);
    mkdir(elsewhere.c_str(), 0755);
    mkdir(other.c_str(), 0755);
    ASSERT_EQ(chown(other.c_str(), kOther, kOther), 0);
    // What a user other than root left where the default /tmp/zelfs2 would be.
    const std::string planted_logs = dir.sub("zelfs2");
    mkdir(planted_logs.c_str(), 01777);
    ASSERT_EQ(chown(planted_logs.c_str(), kOther, kOther), 0);
    const std::string planted_link = dir.sub("link_logs");
    ASSERT_EQ(symlink(elsewhere.c_str(), planted_link.c_str()), 0);
    // lchown changes the owner of the link itself. chown would follow it and give elsewhere to the
    // other user, and the refusal would then no longer be about the link.
    ASSERT_EQ(lchown(planted_link.c_str(), kOther, kOther), 0);
    // Makes a directory with an exact owner and mode and returns its path, so that the table below
    // can create it in the same expression that names it. chmod is needed because the umask would
    // cut a mode passed to mkdir. The owner is checked with EXPECT_EQ because the ASSERT macros
    // return without a value, which a lambda returning a string does not allow.
    const auto made = [&](const std::string& name, mode_t mode, uid_t owner) {
        const std::string path = dir.sub(name);
        mkdir(path.c_str(), 0700);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        chmod(path.c_str(), mode);
        return path;
    };
    const std::string file = dir.sub("file");
    std::ofstream(file) << "x";
    // When the fault lies on the way to the directory, the message holds the path asked for, a
    // colon and then the part at fault, as in "other/cache: other is owned by another user". For
    // the directory itself there is one path. The wording also differs by use: a cache open to
    // others is refused as "writable by others", a staging directory as "writable by others and
    // not sticky".
    const struct {
        std::string arg, err;
    } cases[] = {
        {"--disk_data_cache_dir=" + made("cache_of_nobody", 0700, kOther),
         "ERROR: disk cache directory " + dir.sub("cache_of_nobody") +
             " is owned by another user (nobody); choose another with --disk_data_cache_dir\n"},
        {"--disk_data_cache_dir=" + made("open_cache", 0777, 0),
         "ERROR: disk cache directory " + dir.sub("open_cache") +
             " is writable by others; choose another with --disk_data_cache_dir\n"},
        {"--disk_data_cache_dir=" + other + "/cache",
         "ERROR: disk cache directory " + other + "/cache: " + other +
             " is owned by another user (nobody); choose another with --disk_data_cache_dir\n"},
        {"--temp_dir=" + made("open_temp", 0777, 0),
         "ERROR: staging directory " + dir.sub("open_temp") +
             " is writable by others and not sticky; choose another with --temp_dir\n"},
        {"--temp_dir=" + other + "/staging",
         "ERROR: staging directory " + other + "/staging: " + other +
             " is owned by another user (nobody); choose another with --temp_dir\n"},
        {"--log_dir=" + planted_logs,
         "ERROR: log directory " + planted_logs + " is owned by another user (nobody); choose another with --log_dir\n"},
        {"--log_dir=" + planted_link,
         "ERROR: log directory " + planted_link +
             " is a symbolic link of another user (nobody); choose another with --log_dir\n"},
        {"--log_dir=" + planted_link + "/sub",
         "ERROR: log directory " + planted_link + "/sub: " + planted_link +
             " is a symbolic link of another user (nobody); choose another with --log_dir\n"},
        {"--log_dir=" + file, "ERROR: log directory " + file + " is not a directory; choose another with --log_dir\n"},
        {"--log_dir=", "ERROR: log directory \"\" is not a directory; choose another with --log_dir\n"},
    };
    for (const auto& c : cases) {
        const bool names_log = c.arg.starts_with("--log_dir");
        auto args = with_store({"mount", mnt, c.arg});
        // Cases about another directory get a sound log directory, so that the default location
        // cannot be what stops them. A case about --log_dir must not be given a second one.
        if (!names_log) args.push_back("--log_dir=" + log);
        const auto run = run_zelfs(args);
        EXPECT_EQ(run.status, 1) << c.arg;
        EXPECT_EQ(run.err, c.err) << c.arg;
        EXPECT_EQ(run.out, "") << c.arg;
    }
    // Nothing was made where another user's directory or link leads.
    struct stat st;
    EXPECT_NE(stat((other + "/cache").c_str(), &st), 0);
    // planted_link leads to elsewhere, so a start that followed it as its log directory would have
    // made its user subdirectory here.
    EXPECT_NE(stat((elsewhere + "/root").c_str(), &st), 0);
    EXPECT_NE(stat((planted_logs + "/root").c_str(), &st), 0);
}

TEST(MountStartupFailure, UnusableOptionValuesAreRefusedWithTheirReason) {
    TempDir dir;
    const std::string mnt = dir.sub("mnt");
    mkdir(mnt.c_str(), 0755);
    const std::string prefix_rule = " must not start with \"/\" nor hold an empty, \".\" or \"..\" part\n";
    const std::string port_rule = ": the port must be a number from 1 to 65535\n";
    const std::string bucket_rule = ": a bucket name holds only lower-case letters, digits, \"-\" and \".\"\n";
    // One byte too long. A key is the prefix, "/" and a name, at most 1023 bytes together: 1021 +
    // 1 + 1 = 1023 just fits a one-byte name, while 1022 leaves no room for any name.
    const std::string long_prefix(1022, 'p');
    // Control characters are reported before the option's own rule, so "b\x7f" gets that message
    // and not the bucket rule, and they are shown escaped to keep the error on one line. The
    // proxy's value holds a password and is left out, and overlong values are given by their
    // length. The memory limit depends on the machine, so its text is built with
    // get_sys_total_memory(). For the prefixes, "//a" loses one "/" and is refused as "/a", and
    // "/../x/" as "../x".
    const struct {
        std::string arg;
        std::string err;
    } cases[] = {
        {"--zel_endpoint=http://zel.test:99999", "ERROR: zel_endpoint http://zel.test:99999" + port_rule},
        {"--zel_endpoint=http://zel.test:-1", "ERROR: zel_endpoint http://zel.test:-1" + port_rule},
        {"--zel_endpoint=zel.test:abc/", "ERROR: zel_endpoint zel.test:abc/" + port_rule},
        {"--zel_endpoint=https://zel.test:0", "ERROR: zel_endpoint https://zel.test:0" + port_rule},
        {"--zel_endpoint=http://zel.test/\nHost: evil",
         "ERROR: zel_endpoint http://zel.test/\\nHost: evil: holds a control character\n"},
        {"--zel_bucket=b/c", "ERROR: zel_bucket b/c" + bucket_rule},
        {"--zel_bucket=my bucket", "ERROR: zel_bucket my bucket" + bucket_rule},
        {"--zel_bucket=Bucket", "ERROR: zel_bucket Bucket" + bucket_rule},
        {"--zel_bucket=b\x7f", "ERROR: zel_bucket b\\x7f: holds a control character\n"},
        // A bucket name is one label of the requests' host name.
        {"--zel_bucket=" + std::string(64, 'b'),
         "ERROR: zel_bucket of 64 bytes: too long, a bucket name holds at most 63\n"},
        {"--zel_bucket=" + std::string(100000, 'b'),
         "ERROR: zel_bucket of 100000 bytes: too long, a bucket name holds at most 63\n"},
        {"--zel_bucket_prefix=a\rb", "ERROR: zel_bucket_prefix a\\rb: holds a control character\n"},
        {"--http_proxy=http://u:pw@h\r\nX: y", "ERROR: http_proxy (value not shown): holds a control character\n"},
        {"--zel_bucket_prefix=" + long_prefix,
         "ERROR: zel_bucket_prefix of 1022 bytes: too long, at most 1021: a key, the prefix, \"/\" and a name, holds "
         "at most 1023 bytes\n"},
        {"--metrics_ip=not.an.ip", "ERROR: metrics_ip not.an.ip: must be an IPv4 or IPv6 address\n"},
        {"--memory_data_cache_size=18446744073709551615",
         "ERROR: memory_data_cache_size 18446744073709551615: more than this machine's memory, " +
             std::to_string(get_sys_total_memory()) + " bytes\n"},
        {"--log_level=verbose", "ERROR: log_level verbose is no log level, use debug or info\n"},
        {"--log_level=DEBUG", "ERROR: log_level DEBUG is no log level, use debug or info\n"},
        {"--zel_endpoint=ftp://h", "ERROR: zel_endpoint ftp://h: the scheme must be http or https\n"},
        {"--zel_endpoint=file:///etc", "ERROR: zel_endpoint file:///etc: the scheme must be http or https\n"},
        // One leading and one trailing "/" are dropped first.
        {"--zel_bucket_prefix=//a", "ERROR: zel_bucket_prefix /a" + prefix_rule},
        {"--zel_bucket_prefix=a//b", "ERROR: zel_bucket_prefix a//b" + prefix_rule},
        {"--zel_bucket_prefix=a//", "ERROR: zel_bucket_prefix a/" + prefix_rule},
        {"--zel_bucket_prefix=a/./b", "ERROR: zel_bucket_prefix a/./b" + prefix_rule},
        {"--zel_bucket_prefix=/../x/", "ERROR: zel_bucket_prefix ../x" + prefix_rule},
        {"--zel_bucket_prefix=a/..", "ERROR: zel_bucket_prefix a/.." + prefix_rule},
    };
    for (const auto& c : cases) {
        const auto run = run_zelfs(with_store({"mount", mnt, "--log_dir=" + dir.sub("log"), c.arg}));
        EXPECT_EQ(run.status, 1) << c.arg;
        EXPECT_EQ(run.err, c.err) << c.arg;
        EXPECT_EQ(run.out, "");
    }
    // A prefix one byte shorter leaves room for a one-byte name.
    const auto run = run_zelfs(with_store({"mount", mnt, "--log_dir=" + dir.sub("log"),
                                           "--zel_bucket_prefix=" + long_prefix.substr(1)}));
    EXPECT_TRUE(contains(run.err, "empty credential")) << run.err;
}

// What the option parser refuses, from the command line or a flag file: the
// option named, with the rule its value breaks, a secret value never shown.
TEST(MountStartupFailure, OptionsRefusedAtParsingSayWhyOnOneLine) {
    TempDir dir;
    const std::string mnt = dir.sub("mnt"), conf = dir.sub("zelfs2.conf"), other = dir.sub("other.conf");
    const std::string fifo = dir.sub("fifo");
    mkdir(mnt.c_str(), 0755);
    // Opening a FIFO for reading blocks until a writer comes, and none does here. A start that
    // opened it would hang, and the test with it, since wait_zelfs has no time-out.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string conf;   // the -c file's text; none when empty
        std::string other;  // the text of other.conf
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"", "", {"--upload_concurrency=0"}, "ERROR: upload_concurrency 0: must be from 1 to 1024\n"},
        {"", "", {"--fuse_threads=2000"}, "ERROR: fuse_threads 2000: must be from 1 to 1024\n"},
        {"", "", {"--zel_hdfs_client_options=a=1,fs.zel.token=S3CR3T,oops"},
         "ERROR: zel_hdfs_client_options (value not shown): piece 3 is not key=value (pieces are separated by "
         "commas)\n"},
        {"", "", {"--zel_access_key_secretx=S3CR3T"}, "ERROR: unknown option --zel_access_key_secretx\n"},
        // Numbers in decimal only, and no negative time-out.
        {"", "", {"--metrics_port=0xBB8B"},
         "ERROR: metrics_port 0xBB8B: must be a decimal whole number from -2147483648 to 2147483647\n"},
        {"--upload_concurrency=010\n", "", {},
         "ERROR: " + conf + ":1: upload_concurrency 010: must be a decimal whole number from -2147483648 to "
         "2147483647\n"},
        {"", "", {"--kernel_readdir_cache_timeout=-5"},
         "ERROR: kernel_readdir_cache_timeout -5: must be 0 or more\n"},
        // A misspelled option in a flag file is refused as on the command
        // line, with the file and the line.
        {"# store\n--zel_region=r\n--zel_bucket_prefx=d\n", "", {}, "ERROR: " + conf + ":3: unknown option --zel_bucket_prefx\n"},
        {"--file_mod=0600\n", "", {}, "ERROR: " + conf + ":1: unknown option --file_mod\n"},
        {"--upload_concurrency=0\n", "", {}, "ERROR: " + conf + ":1: upload_concurrency 0: must be from 1 to 1024\n"},
        {"zel_bucket_prefix=d\n", "", {}, "ERROR: " + conf + ":1: not an option: each line holds one --name=value\n"},
        // Flag files that would crash or hang the start.
        {"--flagfile=" + conf + "\n", "", {},
         "ERROR: " + conf + ":1: --flagfile " + conf + ": the flag file includes itself\n"},
        {"--ro\n--flagfile=" + other + "\n", "--flagfile=" + conf + "\n", {},
         "ERROR: " + other + ":1: --flagfile " + conf + ": the flag file includes itself\n"},
        {"", "", {"-c", fifo}, "ERROR: --conf " + fifo + ": not a regular file\n"},
        {"", "", {"--flagfile=" + fifo}, "ERROR: --flagfile " + fifo + ": not a regular file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // Opening truncates, so the text of the case before is gone, and the temporary stream
        // closes at the end of the statement, which puts the new text in the file before the child
        // reads it.
        std::ofstream(conf) << c.conf;
        std::ofstream(other) << c.other;
        std::vector<std::string> args{"mount", mnt, "--log_dir=" + dir.sub("log")};
        if (!c.conf.empty()) args.insert(args.end(), {"-c", conf});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_zelfs(with_store(args));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    // Without the store's options.
    const auto run = run_zelfs({"mount", mnt, "--zel_endpoint=http://127.0.0.1:1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ERROR: --zel_bucket must be given\n");
}

// Flag files that include the next one: a long chain once crashed the start
// on its stack, and files that include the next one twice doubled the work
// at every level. Both now stop at once with the file that went too far.
TEST(MountStartupFailure, FlagFileChainsStopWithOneLine) {
    TempDir dir;
    const std::string mnt = dir.sub("mnt");
    mkdir(mnt.c_str(), 0755);
    const auto file = [&](int n) { return dir.sub(std::to_string(n) + ".conf"); };
    const std::string too_deep = "flag files nest more than 16 deep\n";
    const std::string read_twice = "the flag file was read already: each is read once\n";
    const struct {
        int levels;
        int includes;
        std::string err;
    } cases[] = {
        {6000, 1, "ERROR: " + file(16) + ":1: --flagfile " + file(17) + ": " + too_deep},
        {12, 2, "ERROR: " + file(11) + ":2: --flagfile " + file(12) + ": " + read_twice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        for (int level = 1; level <= c.levels; ++level) {
            std::ofstream out(file(level));
            // The last level gets no line but its file is still created, empty. The second case
            // therefore ends at file 12, although the files from 13 up remain from the first.
            for (int i = 0; i < c.includes && level < c.levels; ++i)
                out << "--flagfile=" << file(level + 1) << "\n";
        }
        const auto run = run_zelfs(with_store({"mount", mnt, "--log_dir=" + dir.sub("log"), "-c", file(1)}));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

TEST(MountStartupFailure, ALogFileSizeBelowTheLeastIsReportedAtStart) {
    TempDir dir;
    const std::string mnt = dir.sub("mnt");
    mkdir(mnt.c_str(), 0755);
    const auto run = run_zelfs(with_store({"mount", mnt, "--log_dir=" + dir.sub("log"), "--log_file_max_size=1000"}));
    EXPECT_EQ(run.status, 1);
    // Only the start of stderr is compared, because the small size is a warning and does not stop
    // the start; the exit status of 1 is certain anyway, as no keys are given. 1000 is below
    // 1048576, the 1 MiB that is used in its place.
    EXPECT_TRUE(run.err.starts_with(
        "WARNING: log_file_max_size 1000 is below 1 MiB: the log file is rotated at 1048576 bytes\n"))
        << run.err;
}
