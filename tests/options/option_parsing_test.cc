// A flag file and a command line parsed through the flag library the way the
// mount program does it: the file first, then the arguments, which win.

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options/zelfs_flags.h"

namespace {

class OptionParsing : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelfs_options_XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        conf_ = tmpl;
    }
    void TearDown() override { unlink(conf_.c_str()); }

    void write_conf(const std::string& text) {
        FILE* f = fopen(conf_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

    // Loads the flag file, then parses the arguments; returns what the flag
    // library leaves of them. Ends the process when a value is refused.
    std::vector<std::string> parse(std::vector<std::string> args) {
        gflags::SetCommandLineOption("flagfile", conf_.c_str());
        args.insert(args.begin(), "zelfs2");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(args.size());
        char** p = argv.data();
        gflags::ParseCommandLineFlags(&argc, &p, true);
        return {p + 1, p + argc};
    }

    static bool is_default(const char* name) { return gflags::GetCommandLineFlagInfoOrDie(name).is_default; }

    gflags::FlagSaver saver_;
    std::string conf_;
};

TEST_F(OptionParsing, CommandLineOverridesTheFlagFile) {
    write_conf(
        "--zel_endpoint=http://127.0.0.1:9000\n--zel_bucket=from-file\n--upload_buffer_size= 16M \n"
        "--zel_hdfs_client_options=a=1,,b=2\n");
    const auto rest = parse({"/mnt/zel", "--zel_bucket=from-args", "--ro", "--dir_mode=0700"});

    EXPECT_THAT(rest, ::testing::ElementsAre("/mnt/zel"));
    EXPECT_EQ(FLAGS_zel_endpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(FLAGS_zel_bucket, "from-args");
    EXPECT_EQ(FLAGS_upload_buffer_size, " 16M ");
    EXPECT_EQ(FLAGS_zel_hdfs_client_options, "a=1,,b=2");
    EXPECT_TRUE(FLAGS_ro);
    EXPECT_EQ(FLAGS_dir_mode, "0700");
    EXPECT_EQ(FLAGS_file_mode, "0644");
    EXPECT_FALSE(is_default("ro"));
    EXPECT_TRUE(is_default("file_mode"));
}

using OptionParsingDeathTest = OptionParsing;

TEST_F(OptionParsingDeathTest, RequiredOrRefusedValueEndsParsing) {
    struct {
        const char* conf;
        std::vector<std::string> args;
        const char* named;
    } cases[] = {
        {"--zel_bucket=b\n", {"/mnt/zel"}, "zel_endpoint"},
        {"--zel_endpoint=http://127.0.0.1:9000\n", {"/mnt/zel"}, "zel_bucket"},
        {"", {"/mnt/zel", "--zel_endpoint=http://127.0.0.1:9000", "--zel_bucket="}, "zel_bucket"},
        {"--zel_endpoint=e\n--zel_bucket=b\n", {"/mnt/zel", "--dir_mode=755"}, "dir_mode"},
        {"--zel_endpoint=e\n--zel_bucket=b\n--file_mode=0789\n", {"/mnt/zel"}, "file_mode"},
        {"--zel_endpoint=e\n--zel_bucket=b\n", {"/mnt/zel", "--upload_buffer_size=6G"}, "upload_buffer_size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        write_conf(c.conf);
        EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(1), c.named);
    }
}

}  // namespace
