/*
 * Points the program and runtime loggers at files, standard streams and syslog, and checks the
 * text that arrives there. The loggers, the pointer to the one in use and the log file are globals
 * shared by the tests, so the fixture records them at the start and restores them at the end. Most
 * checks compare the end of a line or search within it, because its beginning varies from run to
 * run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keltan/common/alog_output_file.h"
#include "keltan/common/alog_output_syslog.h"
#include "src/common/zelfs_log.h"
#include "tests/keltan/common/alog_test_util.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory per test, and the loggers as they were afterwards.
class ZelfsLogOutput : public ::testing::Test {
protected:
    ZelfsLogOutput() {
        char tmpl[] = "/tmp/zelfs_log_output_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~ZelfsLogOutput() override {
        // This body runs before the members are destroyed, so the file is closed and the pointer
        // restored while both ScopedLogger members still exist. Closing comes before the directory
        // is removed.
        zelfs_log_output_file.close_file();
        zelfs_logger_ptr = saved_ptr_;
        fs::remove_all(dir_);
    }

    std::string path(const char* name) const { return dir_ + "/" + name; }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }
    static std::string read_file(const std::string& p) {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
    // Given the logger's own output and level, so nothing changes at the start; the tests may then
    // set both freely.
    ScopedLogger program_logger_{zelfs_logger, zelfs_logger.output, zelfs_logger.level};
    ScopedLogger runtime_logger_{default_logger, default_logger.output, default_logger.level};
    Logger* saved_ptr_ = zelfs_logger_ptr;
};

// Lines of about 1 KiB until `bytes` have been written.
void log_bytes(uint64_t bytes) {
    const std::string filler(1000, 'r');
    // Counts the filler alone and not the prefix of each line, so the log receives more than
    // `bytes`.
    for (uint64_t written = 0; written < bytes; written += filler.size()) ZLOG_INFO("", filler);
}

TEST_F(ZelfsLogOutput, FileGetsProgramLinesWithModeWithoutSymlinks) {
    const std::string log = path("zelfs2.log");
    ASSERT_EQ(set_zelfs_log_setting(log.c_str(), 1000, 8, UINT64_MAX, ALOG_INFO), 0);
    EXPECT_EQ(zelfs_logger_ptr, &zelfs_logger);
    ZLOG_DEBUG("filtered");
    ZLOG_INFO("kept ", 1);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("|INFO |pid=" + std::to_string(getpid()) + "|th="), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("|kept 1\n")) << text;
    EXPECT_EQ(text.find("filtered"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Programs started later must not inherit the log file.
    EXPECT_TRUE(fcntl(zelfs_log_output_file.get_log_file_fd(), F_GETFD) & FD_CLOEXEC);

    // A symbolic link planted at the path is refused; the open file stays in use.
    const std::string target = path("target");
    const std::string link = path("link.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Cleared so that ELOOP can only come from the call below.
    errno = 0;
    EXPECT_EQ(set_zelfs_log_setting(link.c_str(), 1000, 8, UINT64_MAX, ALOG_DEBUG), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(fs::exists(target));
    // The refused call asked for ALOG_DEBUG; the level stays as it was because a failed open must
    // change no setting.
    EXPECT_EQ(zelfs_logger.level, ALOG_INFO);
    ZLOG_INFO("still here");
    EXPECT_TRUE(read_file(log).ends_with("|still here\n"));
}

TEST_F(ZelfsLogOutput, MissingDirectoryChangesNothing) {
    // Declared before the ScopedLogger that uses it, so it is destroyed after it.
    CaptureLogOutput seen;
    ScopedLogger capture(default_logger, &seen, ALOG_DEBUG);
    // The failure is reported through the logger in use, so pointing that at default_logger brings
    // the line into `seen`.
    zelfs_logger_ptr = &default_logger;
    const std::string missing = path("no/such/zelfs2.log");
    EXPECT_EQ(set_zelfs_log_setting(missing.c_str(), 1 << 20, 10, UINT64_MAX, ALOG_DEBUG), -1);
    // errno is still that of the failed open, although a line has been logged since.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(zelfs_logger_ptr, &default_logger);
    ASSERT_EQ(seen.texts().size(), 1u);
    EXPECT_TRUE(seen.texts()[0].ends_with("Fail to open log file " + missing + "\n")) << seen.texts()[0];
}

TEST_F(ZelfsLogOutput, RotationKeepsTheFileCountAtMostThirty) {
    // `kept` counts the live file too: 8 means zelfs2.log and .1 to .7. A count of 50 is cut to
    // 30.
    const struct {
        int count;
        size_t kept;
    } cases[] = {{8, 8}, {50, 30}};
    for (const auto& c : cases) {
        // Each round starts in an empty directory, or files of the round before would be counted.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const std::string log = path("zelfs2.log");
        // A limit of 1000 bytes is raised to 1 MiB.
        ASSERT_EQ(set_zelfs_log_setting(log.c_str(), 1000, c.count, UINT64_MAX, ALOG_INFO), 0);
        // Three MiB more than the files can hold, so the oldest have to be dropped: for 8 files 11
        // MiB are written, and each file takes about 1 MiB.
        log_bytes((c.kept + 3) << 20);
        std::set<std::string> expected = {"zelfs2.log"};
        for (size_t i = 1; i < c.kept; ++i) expected.insert("zelfs2.log." + std::to_string(i));
        EXPECT_EQ(files(), expected) << "count " << c.count;
        // Each rotated file is the limit and one line at most.
        EXPECT_LE(fs::file_size(path("zelfs2.log.1")), (1u << 20) + 2048);
        EXPECT_GE(fs::file_size(path("zelfs2.log.1")), 1u << 20);
        // Closed before the next round deletes the directory; after the last round the fixture
        // closes it once more.
        zelfs_log_output_file.close_file();
    }
}

TEST_F(ZelfsLogOutput, RuntimeLinesReachTheProgramFileInTheRuntimeFormat) {
    const std::string log = path("zelfs2.log");
    ASSERT_EQ(set_zelfs_log_setting(log.c_str(), 1 << 20, 10, UINT64_MAX, ALOG_DEBUG), 0);
    // Comes after the file has been opened, since the runtime logger is to share it. Its level is
    // its own: runtime warnings are dropped although the program logger takes ALOG_DEBUG.
    set_default_logger_output_to_zelfs_log_file(ALOG_ERROR);
    LOG_WARN("runtime warning");
    LOG_ERROR("runtime error");
    const std::string text = read_file(log);
    EXPECT_EQ(text.find("runtime warning"), std::string::npos);
    EXPECT_NE(text.find("|ERROR|th="), std::string::npos) << text;
    // Runtime lines carry no pid field, which tells them apart from program lines in the same
    // file.
    EXPECT_EQ(text.find("|pid="), std::string::npos) << text;
}

// Captures what one descriptor receives while `f` runs.
template <class F>
std::string capture_fd(int fd, F f) {
    char tmpl[] = "/tmp/zelfs_log_fd_XXXXXX";
    const int tmp = mkstemp(tmpl);
    // The file has no name from here on and vanishes when its descriptor is closed.
    unlink(tmpl);
    // Text already buffered by stdio goes to the real descriptor first and not into the capture.
    // There is no flush after f, so f's output has to reach the descriptor before f returns.
    fflush(nullptr);
    const int saved = dup(fd);
    dup2(tmp, fd);
    f();
    dup2(saved, fd);
    close(saved);
    std::string text(4096, '\0');
    // Reads from offset 0 explicitly, because tmp and fd share one file offset and the writes have
    // moved it to the end. At most 4096 bytes are returned.
    text.resize(static_cast<size_t>(pread(tmp, text.data(), text.size(), 0)));
    close(tmp);
    return text;
}

TEST_F(ZelfsLogOutput, StandardStreamsByLevel) {
    set_zelfs_log_to_stdout(ALOG_INFO);
    EXPECT_EQ(zelfs_logger_ptr, &zelfs_logger);
    std::string err;
    // The captures are nested so that both streams are redirected while the same statements run.
    const std::string out = capture_fd(1, [&] {
        err = capture_fd(2, [] {
            ZLOG_DEBUG("nowhere");
            ZLOG_INFO("to out");
            ZLOG_ERROR("to err");
            ZLOG_FATAL("fatal to err");
        });
    });
    EXPECT_TRUE(out.ends_with("|to out\n")) << out;
    EXPECT_EQ(out.find("nowhere"), std::string::npos);
    EXPECT_NE(err.find("|ERROR|pid="), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("|fatal to err\n")) << err;
    EXPECT_EQ(out.find("err"), std::string::npos);
}

struct Record {
    int priority;
    std::string text;
};
// Global because the callback is a plain function with no argument for a context; a test clears it
// before use.
std::vector<Record> records;

// Takes the same arguments as syslog(3), so it can stand in for it; text beyond the buffer is cut
// by vsnprintf.
void capture_syslog(int priority, const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    records.push_back({priority, text});
}

TEST_F(ZelfsLogOutput, SyslogRouteAndPriorities) {
    set_zelfs_log_to_syslog(ALOG_DEBUG);
    EXPECT_EQ(zelfs_logger.output, static_cast<ILogOutput*>(&_zelfs_log_output_syslog));
    EXPECT_EQ(zelfs_logger_ptr, &zelfs_logger);
    set_default_logger_output_to_syslog(ALOG_ERROR);
    EXPECT_EQ(default_logger.output, static_cast<ILogOutput*>(&_zelfs_log_output_syslog));
    EXPECT_EQ(default_logger.level, ALOG_ERROR);

    // The same kind of output with its records captured instead of sent.
    SyslogLogOutput captured(capture_syslog);
    zelfs_logger.output = &captured;
    records.clear();
    ZLOG_AUDIT("audit");
    ZLOG_FATAL("fatal");
    // Stops the test here if a record is missing, before the two are indexed.
    ASSERT_EQ(records.size(), 2u);
    constexpr int kInfo = 6, kCrit = 2;  // <syslog.h> clashes with the log statements
    EXPECT_EQ(records[0].priority, kInfo);
    EXPECT_EQ(records[1].priority, kCrit);
    EXPECT_TRUE(
        records[0].text.ends_with("|AUDIT|pid=" + std::to_string(getpid()) + "|th=0000000000000000|audit\n"))
        << records[0].text;
}

}  // namespace
