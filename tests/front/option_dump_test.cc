// The start-up's option dump, read from the log of a foreground start that
// cannot reach its store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/front/run_zelfs.h"

TEST(OptionDump, ListsEffectiveValuesAndNoSecret) {
    TempDir dir;
    const std::string mnt = dir.sub("mnt");
    mkdir(mnt.c_str(), 0755);
    const auto run = run_zelfs({"mount", mnt, "-f", "--zel_endpoint=http://127.0.0.1:1", "--zel_bucket=b",
                                "--zel_bucket_prefix=/a/b/", "--zel_access_key_id=AKIDDUMPTEST",
                                "--zel_access_key_secret=SECRETDUMPTEST", "--http_proxy=http://proxyuser:pw@127.0.0.1:9",
                                "--zel_region=  r1  ", "--nonempty", "--zel_hdfs_client_options=token=HDFSTOKEN",
                                "--credential_process=/bin/false --token CPTOKEN"});
    EXPECT_NE(run.status, 0);
    const std::string log = run.out + run.err;
    EXPECT_NE(log.find("Mount options: "), std::string::npos) << log;
    EXPECT_NE(log.find("Add mount option: --zel_bucket_prefix=a/b\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Add mount option: --zel_region=r1\n"), std::string::npos) << log;
    // A hidden option appears only when given.
    EXPECT_NE(log.find("Add mount option: --nonempty=true\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Add mount option(experimental): --"), std::string::npos) << log;
    for (const char* secret : {"AKIDDUMPTEST", "SECRETDUMPTEST", "proxyuser", "HDFSTOKEN", "--http_proxy=", "CPTOKEN"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A value's control characters are escaped as in the error lines, so that no
// value writes a log line of its own or steers the terminal that shows it.
TEST(OptionDump, EscapesControlCharacters) {
    TempDir dir;
    const std::string mnt = dir.sub("mnt");
    mkdir(mnt.c_str(), 0755);
    const auto run = run_zelfs({"mount", mnt, "-f", "--zel_endpoint=http://127.0.0.1:1", "--zel_bucket=b",
                                "--zel_access_key_id=AK", "--zel_access_key_secret=SK", "--skip_trim_options",
                                "--zel_region=r1\nERROR forged line\x1b[2J\t"});
    EXPECT_NE(run.status, 0);
    const std::string log = run.out + run.err;
    EXPECT_NE(log.find("Add mount option: --zel_region=r1\\nERROR forged line\\x1b[2J\\t\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("\nERROR forged line"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}
