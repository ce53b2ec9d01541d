// A flag file and a command line parsed the way the mount program does it:
// the file first, then the arguments, which win; every refusal is one line
// on standard error.

#include "options/option_input.h"

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options/flag_file.h"
#include "options/zelfs_flags.h"

namespace {

// Runs the option parser on flag files written into a temporary directory of each test and checks
// what it leaves in the flags, in the remaining words and on standard error. A test writes one or
// more files, calls parse(), then reads the FLAGS_ variables and err_. The flags are globals of
// the process, so the fixture and each loop over cases hold a FlagSaver that puts them back. The
// last test needs no flags and walks the lines of a text directly.
class OptionParsing : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal. dir_ may be set only after the call.
        char tmpl[] = "/tmp/zelfs_options_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        conf_ = dir_ + "/zelfs2.conf";
        // An empty flag file exists before any test body runs, so parse() can open conf_ even if a
        // test gives all its options as arguments.
        write(conf_, "");
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Mode "w" truncates, so a case in a loop fully replaces the text of the case before it. The
    // length is passed explicitly because one case writes a NUL byte in the middle of a line.
    // ASSERT_NE returns from this helper alone, not from the calling test.
    static void write(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    // Loads the flag file, then parses the arguments and checks that the
    // required options are there; the words that are no options, or nullopt
    // after a refusal, whose message is kept in `err_`.
    std::optional<std::vector<std::string>> parse(std::vector<std::string> args) {
        ::testing::internal::CaptureStderr();
        // The required options are checked only after a successful parse, so a refused option is
        // not followed by a second message about a missing one. args is this function's own copy;
        // parse_options takes the options out of it and leaves the other words.
        const bool ok = parse_options(conf_, &args) && check_required_options();
        // The capture ends before either return. GoogleTest allows one capture of standard error
        // at a time, so one left open would abort the next parse().
        err_ = ::testing::internal::GetCapturedStderr();
        if (!ok) return std::nullopt;
        return args;
    }

    // is_default turns false once a flag is set explicitly, which a comparison of values cannot
    // show. An unknown name ends the process.
    static bool is_default(const char* name) { return gflags::GetCommandLineFlagInfoOrDie(name).is_default; }

    // Constructed before SetUp and destroyed after TearDown, so whatever a test sets is undone
    // before the next test starts.
    gflags::FlagSaver saver_;
    std::string dir_;
    std::string conf_;
    std::string err_;
};

TEST_F(OptionParsing, CommandLineOverridesTheFlagFile) {
    // zel_bucket is given here and again in the arguments, so the test can see which one is kept.
    // The buffer size has a blank on both sides and the client options an empty piece, to show
    // that neither is tidied up.
    write(conf_,
          "--zel_endpoint=http://127.0.0.1:9000\n--zel_bucket=from-file\n--upload_buffer_size= 16M \n"
          "--zel_hdfs_client_options=a=1,,b=2\n");
    const auto rest = parse({"/mnt/zel", "--zel_bucket=from-args", "--ro", "--dir_mode=0700"});

    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(rest) << err_;
    EXPECT_THAT(*rest, ::testing::ElementsAre("/mnt/zel"));
    EXPECT_EQ(FLAGS_zel_endpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(FLAGS_zel_bucket, "from-args");
    EXPECT_EQ(FLAGS_upload_buffer_size, " 16M ");
    EXPECT_EQ(FLAGS_zel_hdfs_client_options, "a=1,,b=2");
    EXPECT_TRUE(FLAGS_ro);
    EXPECT_EQ(FLAGS_dir_mode, "0700");
    EXPECT_EQ(FLAGS_file_mode, "0644");
    EXPECT_FALSE(is_default("ro"));
    // The value check above would also pass if the parser had written 0644 itself; this one shows
    // that the flag was never set.
    EXPECT_TRUE(is_default("file_mode"));
    // Checking the required options leaves the others at their defaults.
    EXPECT_TRUE(is_default("upload_concurrency"));
    EXPECT_TRUE(is_default("total_mem_limit"));
    EXPECT_EQ(err_, "");
}

TEST_F(OptionParsing, TheFlagLibrarysSyntaxInFilesAndArguments) {
    // Comments, blank lines, leading white space and every line end; a
    // switch set by its name and cleared by "no" and its name.
    write(conf_,
          "# the store\r\n\r\n   --zel_endpoint=http://e\r-zel_bucket=b\n\t--noallow_other\n--readdirplus=false\n"
          "--file_mode=0600");
    // "--zel_region" takes its value from the next word, and "-ro" works with one dash. "--" ends
    // the options and is dropped, so "--not-an-option" after it stays as a plain word, in order
    // behind "/mnt/zel" and "extra".
    const auto rest = parse({"/mnt/zel", "--zel_region", "r1", "extra", "-ro", "--", "--not-an-option"});
    ASSERT_TRUE(rest) << err_;
    EXPECT_THAT(*rest, ::testing::ElementsAre("/mnt/zel", "extra", "--not-an-option"));
    EXPECT_EQ(FLAGS_zel_endpoint, "http://e");
    EXPECT_EQ(FLAGS_zel_bucket, "b");
    // allow_other and readdirplus are both true by default, so false here proves that the "no"
    // form and the "=false" form took effect.
    EXPECT_FALSE(FLAGS_allow_other);
    EXPECT_FALSE(FLAGS_readdirplus);
    EXPECT_EQ(FLAGS_file_mode, "0600");
    EXPECT_EQ(FLAGS_zel_region, "r1");
    EXPECT_TRUE(FLAGS_ro);
}

TEST_F(OptionParsing, EachRefusalIsOneLineThatSaysWhy) {
    const std::string store = "--zel_endpoint=e\n--zel_bucket=b\n";
    struct {
        // A std::string and not a C string, because one case is built with an explicit length of
        // 17 to keep the NUL byte between "a" and "b" and the line end after them.
        std::string conf;
        std::vector<std::string> args;
        std::string err;  // "CONF" stands for the flag file's path
    } cases[] = {
        {"--zel_bucket=b\n", {"/mnt/zel"}, "ERROR: --zel_endpoint must be given\n"},
        {"--zel_endpoint=e\n", {"/mnt/zel"}, "ERROR: --zel_bucket must be given\n"},
        {"", {"/mnt/zel", "--zel_endpoint=e", "--zel_bucket="}, "ERROR: zel_bucket \"\": must not be empty\n"},
        {store, {"/mnt/zel", "--dir_mode=755"},
         "ERROR: dir_mode 755: must be \"0\" and three octal digits, like 0755\n"},
        {store + "--file_mode=0789\n", {"/mnt/zel"},
         "ERROR: CONF:3: file_mode 0789: must be \"0\" and three octal digits, like 0755\n"},
        {store, {"/mnt/zel", "--upload_buffer_size=6G"}, "ERROR: upload_buffer_size 6G: must be from 1 MiB to 5 GiB\n"},
        {store, {"/mnt/zel", "--fuse_threads=many"},
         "ERROR: fuse_threads many: must be a decimal whole number from -2147483648 to 2147483647\n"},
        {store, {"/mnt/zel", "--ro=maybe"}, "ERROR: ro maybe: must be true or false\n"},
        {store, {"/mnt/zel", "--zel_region"}, "ERROR: --zel_region needs a value\n"},
        {store + "# a comment\n\n--zel_bucket_prefx=d\n", {"/mnt/zel"}, "ERROR: CONF:5: unknown option --zel_bucket_prefx\n"},
        {store + "--zel_region\n", {"/mnt/zel"}, "ERROR: CONF:3: --zel_region needs a value\n"},
        {"zel_bucket_prefix=d\n--ro\n", {"/mnt/zel"}, "ERROR: CONF:1: not an option: each line holds one --name=value\n"},
        {std::string("--zel_region=a\0b\n", 17), {"/mnt/zel"}, "ERROR: CONF:1: the line holds a NUL byte\n"},
        {store, {"/mnt/zel", "--file_mod=0600"}, "ERROR: unknown option --file_mod\n"},
        // Secret values are never shown, even where the option is unknown.
        {store, {"/mnt/zel", "--zel_hdfs_client_options=a=1,fs.zel.token=T0K,EN"},
         "ERROR: zel_hdfs_client_options (value not shown): piece 3 is not key=value (pieces are separated by "
         "commas)\n"},
        {store, {"/mnt/zel", "--zel_access_key_secretx=T0KEN"}, "ERROR: unknown option --zel_access_key_secretx\n"},
        {store, {"/mnt/zel", "--upload_concurrency=\x1b[2J"},
         "ERROR: upload_concurrency \\x1b[2J: must be a decimal whole number from -2147483648 to 2147483647\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // Each case starts from the flags as they were. Without this the zel_bucket=b of the first
        // case would still be set in the second, which expects to be refused for lacking it.
        gflags::FlagSaver saver;
        write(conf_, c.conf);
        EXPECT_FALSE(parse(c.args));
        std::string want = c.err;
        // The directory name differs from run to run, so the table holds a placeholder. Replacing
        // one occurrence is enough, as no expected message names the file twice.
        if (const size_t at = want.find("CONF"); at != std::string::npos) want.replace(at, 4, conf_);
        EXPECT_EQ(err_, want);
    }
}

TEST_F(OptionParsing, FlagFilesIncludeOthersButNeverThemselves) {
    const std::string other = dir_ + "/other.conf", third = dir_ + "/third.conf", fifo = dir_ + "/fifo";
    // Nothing ever writes to this FIFO, and a plain open for reading would block until something
    // did. The cases that name it therefore also show that the kind of file is checked without
    // hanging.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write(third, "--zel_region=from-third\n");
    struct {
        std::string conf;
        std::string other;
        std::string err;  // empty: accepted
    } cases[] = {
        {"--flagfile=" + other + "\n--zel_bucket=b\n", "--zel_endpoint=e\n--flagfile=" + third + "\n", ""},
        {"--flagfile=" + conf_ + "\n", "", "ERROR: " + conf_ + ":1: --flagfile " + conf_ + ": the flag file includes itself\n"},
        // The same file by another name.
        {"--flagfile=" + dir_ + "/./zelfs2.conf\n", "",
         "ERROR: " + conf_ + ":1: --flagfile " + dir_ + "/./zelfs2.conf: the flag file includes itself\n"},
        {"--flagfile=" + other + "\n", "#\n--flagfile=" + conf_ + "\n",
         "ERROR: " + other + ":2: --flagfile " + conf_ + ": the flag file includes itself\n"},
        {"--flagfile=" + fifo + "\n", "", "ERROR: " + conf_ + ":1: --flagfile " + fifo + ": not a regular file\n"},
        {"--flagfile=" + dir_ + "\n", "", "ERROR: " + conf_ + ":1: --flagfile " + dir_ + ": not a regular file\n"},
        {"--flagfile=" + dir_ + "/none\n", "",
         "ERROR: " + conf_ + ":1: --flagfile " + dir_ + "/none: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        gflags::FlagSaver saver;
        write(conf_, c.conf);
        // Rewritten in every case, even where conf_ does not include it, so no include from an
        // earlier case stays behind.
        write(other, c.other);
        const auto rest = parse({"/mnt/zel"});
        EXPECT_EQ(err_, c.err);
        EXPECT_EQ(rest.has_value(), c.err.empty());
        if (rest) {
            // The endpoint comes from the first included file and the region from the one below
            // it, so both levels were read.
            EXPECT_EQ(FLAGS_zel_endpoint, "e");
            EXPECT_EQ(FLAGS_zel_region, "from-third");
        }
    }
    // A flag file named on the command line is read in its place.
    gflags::FlagSaver saver;
    // The last case left an include of a file that does not exist in conf_. Emptying it makes the
    // argument the only thing that can be refused.
    write(conf_, "");
    EXPECT_FALSE(parse({"/mnt/zel", "--flagfile", fifo}));
    // No file and line stand before the option, since it came from the command line. The missing
    // required options are not mentioned, as parsing had already failed.
    EXPECT_EQ(err_, "ERROR: --flagfile " + fifo + ": not a regular file\n");
    std::vector<std::string> none;
    ::testing::internal::CaptureStderr();
    // Called directly because parse() always passes conf_. Here the FIFO is the main flag file
    // itself, and the message names it as --conf.
    EXPECT_FALSE(parse_options(fifo, &none));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: --conf " + fifo + ": not a regular file\n");
}

// Flag files that include the next one, once or twice a file: the nesting
// is bounded, and no file is read twice, so neither the stack nor the time
// grows without bound.
TEST_F(OptionParsing, FlagFilesNestAtMostSixteenDeepAndAreReadOnce) {
    const auto file = [&](int n) { return dir_ + "/level" + std::to_string(n) + ".conf"; };
    struct {
        int levels;  // files below the --conf file
        int includes;  // how often each includes the next
        std::vector<std::string> args;
        std::string err;  // empty: accepted
    } cases[] = {
        {15, 1, {}, ""},
        {16, 1, {}, "ERROR: LEVEL15:1: --flagfile LEVEL16: flag files nest more than 16 deep\n"},
        {100, 1, {}, "ERROR: LEVEL15:1: --flagfile LEVEL16: flag files nest more than 16 deep\n"},
        {3, 2, {}, "ERROR: LEVEL2:2: --flagfile LEVEL3: the flag file was read already: each is read once\n"},
        {1, 1, {"--flagfile=LEVEL1"},
         "ERROR: --flagfile LEVEL1: the flag file was read already: each is read once\n"},
    };
    const auto named = [&](std::string text) {
        for (size_t at; (at = text.find("LEVEL")) != std::string::npos;) {
            // In "LEVEL15:1:" the digits end at the colon, giving 15. If they run to the end of
            // the text, end is npos, and both replace and substr cut the length to what is left.
            // The paths put in are spelled "level" in lower case, so the search does not find its
            // own output.
            const size_t end = text.find_first_not_of("0123456789", at + 5);
            text.replace(at, end - at, file(std::stoi(text.substr(at + 5, end - at - 5))));
        }
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + " levels, " + std::to_string(c.includes) + " includes");
        gflags::FlagSaver saver;
        for (int level = 0; level <= c.levels; ++level) {
            std::string text = level == 0 ? "--zel_endpoint=e\n--zel_bucket=b\n" : "";
            // The last file includes nothing, which ends the chain. Files left over from a longer
            // case are then out of reach.
            for (int i = 0; i < c.includes && level < c.levels; ++i)
                text += "--flagfile=" + file(level + 1) + "\n";
            // Set only in the deepest file, so finding this value after a parse shows that the
            // whole chain was followed.
            if (level == c.levels) text += "--zel_region=deepest\n";
            write(level == 0 ? conf_ : file(level), text);
        }
        std::vector<std::string> args{"/mnt/zel"};
        for (const auto& arg : c.args) args.push_back(named(arg));
        const auto rest = parse(args);
        EXPECT_EQ(err_, named(c.err));
        EXPECT_EQ(rest.has_value(), c.err.empty());
        if (rest) {
            EXPECT_EQ(FLAGS_zel_region, "deepest");
        }
    }
}

// Whole numbers are read in decimal only, in the range of their type, as
// written: hex, octal, a sign "+" or white space would each be read as a
// number other than the one the line shows, or not by every reader.
TEST_F(OptionParsing, WholeNumbersAreDecimalOnly) {
    const std::string int32_rule = "must be a decimal whole number from -2147483648 to 2147483647";
    const std::string uint64_rule = "must be a decimal whole number from 0 to 18446744073709551615";
    // The edges of the types are tried from both sides: 18446744073709551615 is accepted, and one
    // more is refused instead of wrapping round to 0. The -5 case is a proper decimal number that
    // breaks the option's own range, so its message differs.
    struct {
        std::string arg;
        std::string err;  // empty: accepted
    } cases[] = {
        {"--metrics_port=48011", ""},
        {"--metrics_port=0xBB8B", "ERROR: metrics_port 0xBB8B: " + int32_rule + "\n"},
        {"--upload_concurrency=010", "ERROR: upload_concurrency 010: " + int32_rule + "\n"},
        {"--upload_concurrency=+8", "ERROR: upload_concurrency +8: " + int32_rule + "\n"},
        {"--upload_concurrency= 8", "ERROR: upload_concurrency  8: " + int32_rule + "\n"},
        {"--upload_concurrency=8 ", "ERROR: upload_concurrency 8 : " + int32_rule + "\n"},
        {"--upload_concurrency=2147483648", "ERROR: upload_concurrency 2147483648: " + int32_rule + "\n"},
        {"--fuse_attr_timeout=-1", ""},
        {"--fuse_attr_timeout=-0x1", "ERROR: fuse_attr_timeout -0x1: must be a decimal whole number from "
                                     "-9223372036854775808 to 9223372036854775807\n"},
        {"--kernel_readdir_cache_timeout=-5", "ERROR: kernel_readdir_cache_timeout -5: must be 0 or more\n"},
        {"--log_file_max_size=18446744073709551615", ""},
        {"--log_file_max_size=18446744073709551616",
         "ERROR: log_file_max_size 18446744073709551616: " + uint64_rule + "\n"},
        {"--attr_timeout=-1", "ERROR: attr_timeout -1: " + uint64_rule + "\n"},
        {"--attr_timeout=0X3c", "ERROR: attr_timeout 0X3c: " + uint64_rule + "\n"},
        {"--temp_dir_free_percent=1e1",
         "ERROR: temp_dir_free_percent 1e1: must be a decimal whole number from 0 to 4294967295\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        gflags::FlagSaver saver;
        write(conf_, "--zel_endpoint=e\n--zel_bucket=b\n");
        const auto rest = parse({"/mnt/zel", c.arg});
        EXPECT_EQ(err_, c.err);
        if (!c.err.empty()) continue;
        ASSERT_TRUE(rest);
        const size_t eq = c.arg.find('=');
        // Cuts the name and the value out of the argument: for "--metrics_port=48011" the "=" is
        // at 14, so the name is the 12 characters from 2 on. The library prints the value back,
        // which must equal the text as written.
        EXPECT_EQ(gflags::GetCommandLineFlagInfoOrDie(c.arg.substr(2, eq - 2).c_str()).current_value,
                  c.arg.substr(eq + 1));
    }
}

TEST(FlagFileLines, NumbersEveryLineEndOnce) {
    const std::string text = "a\r\nb\rc\n\n  # d\n\te\r\n\r\nf";
    std::vector<std::pair<size_t, std::string>> lines;
    EXPECT_TRUE(for_each_flag_line(text, [&](size_t number, std::string_view line) {
        lines.emplace_back(number, std::string(line));
        return true;
    }));
    using Line = std::pair<size_t, std::string>;
    EXPECT_THAT(lines, ::testing::ElementsAre(Line{1, "a"}, Line{2, "b"}, Line{3, "c"}, Line{6, "e"}, Line{8, "f"}));
    // The first refusal ends the walk.
    size_t calls = 0;
    // The callback accepts the first line and refuses the second, so exactly two calls are made
    // although five lines would qualify.
    EXPECT_FALSE(for_each_flag_line(text, [&](size_t, std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2u);
}

}  // namespace
