/*
 * Tests the log output that writes to a file and rotates it, on real files in a temporary
 * directory. In the comments P is the log's own path, and P.1, P.2 and so on are the rotated
 * files, newest first. The tests seed these files with short texts, open an output over them,
 * write lines or call the rotation directly, and then check which text ended up under which name.
 * The last two tests go through the default logger and put a ScopedLogger on it first.
 */
#include "keltan/common/alog_output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "keltan/common/alog.h"
#include "tests/keltan/common/alog_test_util.h"

namespace {

namespace fs = std::filesystem;

class LogOutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/alog_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/zelfs2.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string name(int index) const { return index ? path_ + "." + std::to_string(index) : path_; }
    // A file that cannot be opened reads as an empty text, so an empty result does not tell a
    // missing file from an empty one; fs::exists does.
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void put(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
    static void write_line(ILogOutput* out, const std::string& line, int level = ALOG_INFO) {
        out->write(level, line.data(), line.data() + line.size());
    }
    // Numbers of the rotated files that exist, 1 to 40.
    std::vector<int> rotated() const {
        // Looks up each number instead of stopping at the first missing one, so that a file beyond
        // a gap is reported too.
        std::vector<int> found;
        for (int i = 1; i <= 40; ++i)
            if (fs::exists(name(i))) found.push_back(i);
        return found;
    }

    std::string dir_, path_;
};

TEST_F(LogOutputFileTest, RotatesWhenALinePassesTheLimit) {
    put(path_, "old\n");
    // A limit below 1 MiB counts as 1 MiB.
    ILogOutput* out = new_log_output_file(path_.c_str(), 1000, 10, UINT64_MAX, false);
    ASSERT_NE(out, nullptr);
    const int fd = out->get_log_file_fd();
    // With the 4 bytes already in P, this text and its newline make 1048573 bytes, 3 short of 1
    // MiB; the 6 bytes of "cross\n" then take the file 3 past it.
    const std::string big(LogOutputFile::kMinSizeLimit - 8, 'x');
    write_line(out, big + "\n");  // 4 + 1048569 bytes: at the limit, not past it
    EXPECT_EQ(rotated(), std::vector<int>{});
    write_line(out, "cross\n");  // crosses: written to the old file, then rotated
    EXPECT_TRUE(read(name(1)) == "old\n" + big + "\ncross\n");  // no megabyte in a failure
    EXPECT_EQ(read(path_), "");
    write_line(out, "next\n");
    EXPECT_EQ(read(path_), "next\n");
    // The descriptor number stays; whoever holds it writes to the new file.
    EXPECT_EQ(out->get_log_file_fd(), fd);
    ASSERT_EQ(::write(fd, "raw\n", 4), 4);
    EXPECT_EQ(read(path_), "next\nraw\n");
    out->destruct();
}

TEST_F(LogOutputFileTest, RotationStaysInTheDirectoryTheFileWasOpenedIn) {
    const std::string user = dir_ + "/user", moved = dir_ + "/moved", elsewhere = dir_ + "/elsewhere";
    fs::create_directory(user);
    fs::create_directory(elsewhere);
    const std::string path = user + "/zelfs2.log";
    struct Case {
        const char* how;
        bool by_handle;
    } cases[] = {{"opened by path", false}, {"opened in a directory handle", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        LogOutputFile out;
        if (c.by_handle) {
            const int dir_fd = open(user.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(dir_fd, 0);
            ASSERT_EQ(out.reopen_log_output_file_in(dir_fd, path.c_str()), 0);
            close(dir_fd);  // the output holds its own
        } else {
            ASSERT_EQ(out.reopen_log_output_file(path.c_str()), 0);
        }
        write_line(&out, "before\n");
        // Someone swaps the directory for a link to another one.
        fs::rename(user, moved);
        // From here on the path leads into elsewhere, so a rotation that resolved it again would
        // put its files there instead of in the moved directory.
        fs::create_directory_symlink(elsewhere, user);
        out.rotate_and_reopen();
        write_line(&out, "after\n");
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_EQ(read(moved + "/zelfs2.log.1"), "before\n");
        EXPECT_EQ(read(moved + "/zelfs2.log"), "after\n");
        out.close_file();
        // This removes the link itself and not the directory behind it; user then becomes a real
        // directory again for the second case.
        fs::remove(user);
        fs::remove_all(moved);
        fs::create_directory(user);
    }
}

// A count of 3 covers P, P.1 and P.2: p moves to P.1, p1 to P.2, and the old p2 is dropped. The
// missing P.3 ends the walk before P.5. log_file_rotate renames without reopening, so P is absent
// afterwards.
TEST_F(LogOutputFileTest, RotationStopsAtTheFirstGapAndKeepsTheCount) {
    put(path_, "p");
    put(name(1), "p1");
    put(name(2), "p2");
    put(name(5), "p5");
    auto* out = static_cast<LogOutputFile*>(new_log_output_file(path_.c_str(), 0, 3, UINT64_MAX, false));
    ASSERT_NE(out, nullptr);
    out->log_file_rotate();
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(read(name(1)), "p");
    EXPECT_EQ(read(name(2)), "p1");
    EXPECT_EQ(read(name(5)), "p5");  // beyond the gap: left alone
    EXPECT_EQ(rotated(), (std::vector<int>{1, 2, 5}));
    out->destruct();
}

// The requested 50 is cut to 30. The texts move up by one number, so "28" lands in P.29, and the
// twelve texts "29" to "40" are deleted, even far past the count, because no gap separates them.
TEST_F(LogOutputFileTest, FileCountIsAtMostThirty) {
    put(path_, "p");
    for (int i = 1; i <= 40; ++i) put(name(i), std::to_string(i));
    auto* out = static_cast<LogOutputFile*>(new_log_output_file(path_.c_str(), 0, 50, UINT64_MAX, false));
    ASSERT_NE(out, nullptr);
    out->rotate_and_reopen();
    std::vector<int> expected;
    for (int i = 1; i <= 29; ++i) expected.push_back(i);
    EXPECT_EQ(rotated(), expected);  // with P itself, 30 files
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_EQ(read(name(1)), "p");
    EXPECT_EQ(read(name(29)), "28");
    out->destruct();
}

// The count includes P itself, so a count of 1 leaves no place for P.1: both p and p1 are deleted,
// and P starts again empty.
TEST_F(LogOutputFileTest, FileCountOfOneKeepsNoRotatedFile) {
    put(path_, "p");
    put(name(1), "p1");
    auto* out = static_cast<LogOutputFile*>(new_log_output_file(path_.c_str(), 0, 1, UINT64_MAX, false));
    ASSERT_NE(out, nullptr);
    out->rotate_and_reopen();
    EXPECT_EQ(rotated(), std::vector<int>{});
    EXPECT_EQ(read(path_), "");
    out->destruct();
}

// The last argument asks for a rotation at opening. An empty P stays in place, so a run without
// output does not push older logs along; a P with content moves to P.1 before the first new line.
TEST_F(LogOutputFileTest, RotateNowOnlyWhenTheFileHasContent) {
    put(path_, "");
    ILogOutput* out = new_log_output_file(path_.c_str(), 0, 10, UINT64_MAX, true);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(rotated(), std::vector<int>{});
    out->destruct();

    put(path_, "previous run\n");
    out = new_log_output_file(path_.c_str(), 0, 10, UINT64_MAX, true);
    ASSERT_NE(out, nullptr);
    write_line(out, "this run\n");
    EXPECT_EQ(read(name(1)), "previous run\n");
    EXPECT_EQ(read(path_), "this run\n");
    out->destruct();
}

// The lowest free descriptor number, so that a descriptor limit at it makes
// the next open fail.
int lowest_free_fd() {
    // dup returns the lowest unused number and closing it frees it again, so the answer holds
    // until another descriptor is opened or closed.
    const int fd = dup(0);
    close(fd);
    return fd;
}

TEST_F(LogOutputFileTest, FailedReopenKeepsWritingToTheOldFileAndRetries) {
    const std::string big(LogOutputFile::kMinSizeLimit, 'x');
    {
        // The same writes with descriptors to spare first: UBSan's dynamic type
        // check needs a pipe the first time it meets a type, and none is left
        // below the lowered limit.
        const std::string other = dir_ + "/warm-up.log";
        ILogOutput* warm = new_log_output_file(other.c_str(), 0, 10, UINT64_MAX, false);
        ASSERT_NE(warm, nullptr);
        write_line(warm, big + "\n");
        write_line(warm, "still here\n");
        warm->destruct();
    }
    ILogOutput* out = new_log_output_file(path_.c_str(), 0, 10, UINT64_MAX, false);
    ASSERT_NE(out, nullptr);
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // The limit is one above the highest number allowed: with 0 to 5 in use, a limit of 6 makes
    // the next open fail. Lowering the soft limit alone lets it be raised again.
    low.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // One byte past the limit, so P becomes P.1 and the reopen fails. The failure is noted through
    // the descriptor still held; after the next line the size is still too large, so the reopen is
    // tried again and a second note follows.
    write_line(out, big + "\n");
    write_line(out, "still here\n");
    // Restored before the checks, since reading a file back needs a descriptor.
    setrlimit(RLIMIT_NOFILE, &saved);
    const std::string failure = "failed to open log output file: " + path_ + "\n";
    // P has moved to P.1 and could not be recreated: the lines stay in P.1.
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(read(name(1)).substr(big.size() + 1), failure + "still here\n" + failure);
    // The size is still past the limit: the next line reopens P.
    write_line(out, "recovered\n");
    write_line(out, "in the new file\n");
    EXPECT_EQ(read(name(1)).substr(big.size() + 1), failure + "still here\n" + failure + "recovered\n");
    EXPECT_EQ(read(path_), "in the new file\n");
    // The retries did not move P.1 on to P.2.
    EXPECT_EQ(rotated(), std::vector<int>{1});
    out->destruct();
}

TEST_F(LogOutputFileTest, OpenFailures) {
    CaptureLogOutput log;
    ScopedLogger logger(default_logger, &log, ALOG_DEBUG);
    const std::string missing = dir_ + "/no/such/dir.log";
    // Cleared so that ENOENT must come from the call; it also has to survive the log line written
    // about the failure.
    errno = 0;
    EXPECT_EQ(new_log_output_file(missing.c_str(), 0, 10, UINT64_MAX, false), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(log_output_file(missing.c_str(), 0, 10, UINT64_MAX), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(default_logger.output, &log);  // unchanged
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(":Failed to open log file " + missing + "\n"), std::string::npos);
    EXPECT_NE(lines[1].find(":Fail to open log file " + missing + "\n"), std::string::npos);

    // An output without a file writes nothing and has nothing to close.
    ILogOutput* none = new_log_output_file(-1, UINT64_MAX);
    write_line(none, "lost\n");
    errno = 0;
    none->destruct();
    EXPECT_EQ(errno, EALREADY);
}

TEST_F(LogOutputFileTest, DefaultFileOutputRoutesTheDefaultLogger) {
    ScopedLogger logger(default_logger, log_output_stdout, ALOG_INFO);
    ASSERT_EQ(log_output_file(path_.c_str(), 0, 10, UINT64_MAX), 0);
    ASSERT_NE(default_logger.output, log_output_stdout);
    LOG_INFO("to the file ", 1);
    LOG_DEBUG("filtered");
    EXPECT_NE(read(path_).find("|alog_output_file_test.cc:"), std::string::npos);
    EXPECT_NE(read(path_).find(":to the file 1\n"), std::string::npos);
    EXPECT_EQ(read(path_).find("filtered"), std::string::npos);

    EXPECT_EQ(log_output_file_close(), 0);
    EXPECT_EQ(default_logger.output, log_output_stdout);
    errno = 0;
    // A second close also returns 0; errno alone tells that no file was open.
    EXPECT_EQ(log_output_file_close(), 0);
    EXPECT_EQ(errno, EALREADY);

    // An open descriptor serves as well; a negative one keeps it.
    const int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(log_output_file(fd, UINT64_MAX), 0);
    EXPECT_EQ(log_output_file(-1, 5), 0);
    EXPECT_EQ(default_logger.output.load()->get_log_file_fd(), fd);
    EXPECT_EQ(default_logger.output.load()->get_throttle(), 5u);
    EXPECT_EQ(log_output_file_close(), 0);
    EXPECT_EQ(default_logger.output, log_output_stdout);
}

}  // namespace
