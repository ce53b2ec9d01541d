/*
 * Checks how the command line is turned into mount flags and what of it may be shown. The first
 * tests call the parsing, naming, wrapping and scrubbing functions directly, mostly with tables of
 * inputs and exact results. The ZelfsCommandLine tests run the program through run_zelfs and look
 * at its exit status and output, so they also cover which check answers first. The cases share no
 * state, and one can be added to a table without touching the others.
 */
#include "front/command_line.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/front/run_zelfs.h"

namespace {

std::vector<std::string> fstab(std::vector<const char*> argv) {
    return parse_fstab(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

TEST(ParseFstab, RewritesTheOptionListIntoMountFlags) {
    struct Case {
        const char* options;
        std::vector<std::string> flags;
    };
    // Options meant for the system's mount tools vanish, as do empty pieces and a piece with an
    // empty key such as "=5". Only the prefix "x-" is dropped, so a plain "x" stays. The key ends
    // at the first "=", so "f=a=b" keeps "a=b" as its value.
    const Case cases[] = {
        {"allow_other,nofail,x-systemd.automount,,rw,uid=1000", {"--allow_other", "--uid=1000"}},
        {",ro,", {"--ro"}},
        {"=5,zel_region=r", {"--zel_region=r"}},
        {"auto,noauto,user,nouser,users,_netdev,dev,nodev,suid,nosuid", {}},
        {"x-,x-a=b,x", {"--x"}},
        {"f=a=b", {"--f=a=b"}},
        // A comma inside a value is written "\,"; other backslashes stay.
        {"zel_hdfs_client_options=a=1\\,b=2\\,,ro", {"--zel_hdfs_client_options=a=1,b=2,", "--ro"}},
        {"zel_region=a\\b,x-y=\\,z", {"--zel_region=a\\b"}},
    };
    for (const auto& c : cases) {
        // The bucket and the mount point change places: "b /mnt" becomes "mount /mnt --zel_bucket
        // b", with the flags from -o behind it in their given order.
        std::vector<std::string> want{"mount", "/mnt", "--zel_bucket", "b"};
        want.insert(want.end(), c.flags.begin(), c.flags.end());
        EXPECT_EQ(fstab({"zelfs2", "b", "/mnt", "-o", c.options}), want) << c.options;
    }
}

TEST(BuildFsname, DropsSchemeAndSlashes) {
    EXPECT_EQ(build_fsname("b", "https://zel.example/", "dir/sub"), "b.zel.example:/dir/sub");
    // An empty prefix still yields the slash after the colon, so the name ends in ":/".
    EXPECT_EQ(build_fsname("b", "http://h:8080", ""), "b.h:8080:/");
    EXPECT_EQ(build_fsname("b", "//h//", "p"), "b.h:/p");
    // Only http and https are seen here to be cut off; another scheme stays part of the name.
    EXPECT_EQ(build_fsname("b", "ftp://h", ""), "b.ftp://h:/");
}

TEST(WrapHelpText, CutsAtSpacesOrInsideLongWords) {
    const std::string long_word(75, 'w');
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // The limit is 70. In the third case 60 + 1 + 20 = 81 characters are cut at the space, which
    // is dropped. The word of 75 has no space to cut at, so 70 go on the first line and the other
    // 5 lead the next. Spaces at a cut are swallowed and leave no empty line behind them, but
    // those ending the last line stay.
    const Case cases[] = {
        {"short text", {"short text"}},
        {std::string(70, 'a'), {std::string(70, 'a')}},
        {std::string(60, 'a') + " " + std::string(20, 'b'), {std::string(60, 'a'), std::string(20, 'b')}},
        {long_word + " tail", {std::string(70, 'w'), "wwwww tail"}},
        {std::string(70, 'a') + "    b  ", {std::string(70, 'a'), "b  "}},
        {std::string(70, 'a') + "     ", {std::string(70, 'a')}},
    };
    for (const auto& c : cases) {
        const auto got = wrap_help_text(c.text, 70);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines) << c.text;
    }
}

TEST(ScrubSecretArgs, OverwritesOnlySecretValues) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    };
    // Each secret character becomes one star, so the arguments keep their lengths. In an argument
    // of its own a comma belongs to the value: "fs.zel.token=T0K,a=b" gives 20 stars. Inside an -o
    // list a bare comma ends the value, so 16 are starred and "ro" stays, while an escaped comma
    // is starred with the rest: 16 + 2 + 13 = 31.
    const Case cases[] = {
        {{"--zel_access_key_secret=abc", "--zel_bucket=b"}, {"--zel_access_key_secret=***", "--zel_bucket=b"}},
        {{"-zel_access_key_id", "AK", "x"}, {"-zel_access_key_id", "**", "x"}},
        {{"--http_proxy=http://u:p@h,x"}, {"--http_proxy=" + std::string(14, '*')}},
        {{"b", "/mnt", "-o", "ro,zel_access_key_secret=s3,uid=1"}, {"b", "/mnt", "-o", "ro,zel_access_key_secret=**,uid=1"}},
        {{"--zel_access_key_secret"}, {"--zel_access_key_secret"}},
        {{"--zel_hdfs_client_options=fs.zel.token=T0K,a=b"}, {"--zel_hdfs_client_options=" + std::string(20, '*')}},
        {{"b", "/mnt", "-o", "zel_hdfs_client_options=fs.zel.token=T0K,ro"},
         {"b", "/mnt", "-o", "zel_hdfs_client_options=" + std::string(16, '*') + ",ro"}},
        {{"b", "/mnt", "-o", "zel_hdfs_client_options=fs.zel.token=T0K\\,fs.zel.user=U,ro"},
         {"b", "/mnt", "-o", "zel_hdfs_client_options=" + std::string(31, '*') + ",ro"}},
        // What is no option after a secret may be the rest of its value.
        {{"b", "/mnt", "-o", "zel_access_key_secret=s3,P2,k=v,ro,x"},
         {"b", "/mnt", "-o", "zel_access_key_secret=**,**,***,ro,*"}},
    };
    for (const auto& c : cases) {
        // Scrubbing writes into the arguments, so it gets a copy. The pointers below aim into the
        // strings of that copy, which must not be resized or destroyed before the result is read.
        std::vector<std::string> copy = c.args;
        std::vector<char*> argv{const_cast<char*>("zelfs2")};
        for (auto& arg : copy) argv.push_back(arg.data());
        scrub_secret_args(static_cast<int>(argv.size()), argv.data());
        // Skips the program name, which has no entry in the table.
        std::vector<std::string> got(argv.begin() + 1, argv.end());
        EXPECT_EQ(got, c.want);
    }
}

TEST(ZelfsCommandLine, NoCommandPrintsHelpWithoutStats) {
    const auto run = run_zelfs({});
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.out.find("mount"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("stats"), std::string::npos) << run.out;
}

TEST(ZelfsCommandLine, StatsWithoutSubcommandPrintsItsHelp) {
    const auto run = run_zelfs({"stats"});
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.out.find("show"), std::string::npos) << run.out;
}

// The numbers of `stats` are read as the mount options' are: in decimal,
// within what they can be; anything else is refused with that rule, before
// any socket is tried.
TEST(ZelfsCommandLine, StatsNumbersAreDecimalAndInRange) {
    const std::string pid_rule = "--pid: must be a decimal whole number from 1 to 2147483647\n";
    const std::string interval_rule =
        "--interval: must be a decimal whole number from 0 to 18446744073709551615\n";
    // Cut to 32 bits, 4294967296 would become 0 and 4294967297 would become 1, the pid of another
    // process. "0x10" and "010" would be 16 and 8 if the base were taken from the prefix.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"show", "-p", "4294967296"}, pid_rule},
        {{"show", "-p", "4294967297"}, pid_rule},
        {{"set", "-p", "0x10"}, pid_rule},
        {{"show", "-p", "010"}, pid_rule},
        {{"show", "-p", "+5"}, pid_rule},
        {{"show", "-p", "0"}, pid_rule},
        {{"show", "-p", "5", "-i", "-1"}, interval_rule},
        {{"show", "-p", "5", "-i", "0x1"}, interval_rule},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2]);
        std::vector<std::string> args{"stats"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_zelfs(args);
        EXPECT_EQ(run.status, 105);
        // Only the start is compared, so more text may follow the rule.
        EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // A decimal pid in range reaches the socket.
    const auto run = run_zelfs({"stats", "show", "-p", "2147483647", "-i", "18446744073709551615"});
    // Status 1 instead of 105 shows that both largest values passed the number check and that the
    // connection is what failed.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to connect to /run/zelfs2/zelfs2_uds_2147483647.sock\n");
}

TEST(ZelfsCommandLine, OriginalHelpOfMount) {
    const auto run = run_zelfs({"mount", "--original-help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("MOUNTPOINT"), std::string::npos) << run.out;
}

TEST(ZelfsCommandLine, MissingConfFileIsRefused) {
    const auto run = run_zelfs({"mount", "/mnt", "--conf", "/no/such/file"});
    EXPECT_NE(run.status, 0);
    // 255 is the status of help printed for want of a command, so a refusal must differ from it.
    EXPECT_NE(run.status, 255);
}

TEST(ZelfsCommandLine, MountHelpWrapsAndHidesHiddenOptions) {
    const auto run = run_zelfs({"mount", "-h"});
    ASSERT_EQ(run.status, 0);
    // Searching backwards from position 0 can match only at the start, so this tests how the
    // output begins.
    EXPECT_EQ(run.out.rfind("Usage: zelfs2 mount [MOUNTPOINT] [OPTIONS]\n\nPositionals:\n", 0), 0u);
    const std::string general = "GeneralOptions:\n  -c,--conf";
    EXPECT_NE(run.out.find(general), std::string::npos);
    EXPECT_EQ(run.out.find("--nonempty"), std::string::npos);
    EXPECT_EQ(run.out.find("--total_rw_mem_ratio"), std::string::npos);
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // The description column starts after 50 characters, so a wrapped line has at most 50 + 70
        // = 120. Lines not indented by two spaces are left out of the check.
        if (line.size() > 50 && line.compare(0, 2, "  ") == 0) {
            EXPECT_LE(line.size() - 50, 70u) << line;
        }
    }
    EXPECT_NE(run.out.find("  --zel_bucket"), std::string::npos);
}

// The values of several client options travel in one fstab option, their
// commas written "\,"; no secret value is printed, nor any value whose key
// is no option, which a comma left unescaped would cut off a secret.
TEST(ZelfsCommandLine, FstabFormPrintsNoSecret) {
    // The mount point does not exist, so a list whose options are all accepted ends in that error
    // and nothing is mounted.
    TempDir dir;
    const std::string missing = dir.path() + "/missing";
    const std::string head = "Using 'fstab' style options.\nCommand: " + zelfs_binary() + " b " + missing + " -o ";
    // Pieces count from 1 within the -o list, and an escaped comma starts no new one. With
    // "zel_access_key_secret=topsecret,PARTTWO" the refused piece is number 2.
    const auto tail_err = [](int piece) {
        return "ERROR: -o: piece " + std::to_string(piece) +
               " is no option and follows a secret option, whose value may hold a comma: write it \\, "
               "(the piece is not shown)\n";
    };
    struct Case {
        std::string options;
        // Hidden values appear as three stars whatever their length, so unlike in
        // scrub_secret_args the output does not tell how long a secret is.
        std::string command;  // as the Command: line shows the option list
        std::string err;
    };
    const Case cases[] = {
        {"ro,zel_endpoint=http://h,zel_access_key_secret=topsecret,"
         "zel_hdfs_client_options=fs.zel.token=hdfstok\\,fs.zel.user=hdfsuser,nofail",
         "ro,zel_endpoint=http://h,zel_access_key_secret=***,zel_hdfs_client_options=***,nofail",
         "ERROR: MOUNTPOINT " + missing + ": No such file or directory\n"},
        // After a secret option, what is no option may be the rest of its
        // value, cut at a comma left unescaped: neither shown nor named.
        {"zel_endpoint=http://h,zel_hdfs_client_options=fs.zel.user=hdfsuser,fs.zel.token=hdfstok,ro",
         "zel_endpoint=http://h,zel_hdfs_client_options=***,***,ro", tail_err(3)},
        {"zel_access_key_secret=topsecret,PARTTWO,noallow_other",
         "zel_access_key_secret=***,***,noallow_other", tail_err(2)},
        {"ro,zel_access_key_id=AK,zel_access_key_secret=top,tailkey=tailval,x-a=b",
         "ro,zel_access_key_id=***,zel_access_key_secret=***,***,x-a=b", tail_err(4)},
        // A key that is no option before any secret is only named.
        {"zel_endpoint=http://h,zel_regio=eu", "zel_endpoint=http://h,zel_regio=***",
         "ERROR: unknown option --zel_regio\n"},
        // Control characters are shown escaped, as in the error lines.
        {"zel_endpoint=http://h,zel_region=a\x1b[2Jb\nc,ro",
         "zel_endpoint=http://h,zel_region=a\\x1b[2Jb\\nc,ro",
         "ERROR: MOUNTPOINT " + missing + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto run = run_zelfs({"b", missing, "-o", c.options});
        EXPECT_EQ(run.status, 1);
        // The Command: line is printed before the options are judged, so it must hide secrets in
        // refused lists too. It ends in a space.
        EXPECT_EQ(run.out, head + c.command + " \n");
        EXPECT_EQ(run.err, c.err);
        // Searches both outputs for the bare values, so that a leak is reported by name even if
        // the expected texts above are changed.
        for (const char* secret : {"topsecret", "hdfstok", "hdfsuser", "PARTTWO", "tailkey", "tailval"}) {
            EXPECT_FALSE(contains(run.out, secret)) << secret;
            EXPECT_FALSE(contains(run.err, secret)) << secret;
        }
    }
}
