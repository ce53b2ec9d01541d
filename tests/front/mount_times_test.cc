// Modification times that programs set on files of `zelfs2 mount` of a
// zelsim bucket in the default mode. The service keeps only the time an
// object was written, so the mount keeps a time a program set in memory for
// the attribute timeout: across the upload of the close that follows it, a
// listing and a rename, as cp -p and rsync -a need to find their copies
// unchanged. New bytes written after it are newer than it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "tests/front/zelsim_mount.h"
#include "tests/support/file_bytes.h"
#include "tests/support/outside_program.h"

namespace {

using zelfs::testing::byte_pattern;
using zelfs::testing::mount_zelsim_args;
using zelfs::testing::program_installed;
using zelfs::testing::run_shell;
using zelfs::testing::shell_quoted;
using zelfs::testing::write_whole_file;
using zelfs::testing::Zelsim;
using zelfs::testing::ZelsimMount;

constexpr int64_t kMiB = 1 << 20;
// A time long past, as touch -d takes it, and its seconds (UTC).
constexpr char kPast[] = "2001-02-03 04:05:06 UTC";
constexpr time_t kPastSeconds = 981173106;

// lstat's modification time in seconds, -1 when it fails.
time_t mtime_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

class MountTimesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"cp", "rsync", "touch"}) ASSERT_TRUE(program_installed(program));
        ASSERT_TRUE(zelsim_.started());
        mount_ = std::make_unique<ZelsimMount>(zelsim_);
        ASSERT_EQ(mount_->start().status, 0) << mount_->start().err << mount_->log();
    }

    // A local file of `size` bytes whose modification time is kPast.
    std::string old_local_file(const std::string& name, int64_t size) {
        const std::string path = local_.sub(name);
        EXPECT_TRUE(write_whole_file(path, byte_pattern(size, char(size))));
        EXPECT_EQ(run_shell("touch -d " + shell_quoted(kPast) + " " + shell_quoted(path)), 0);
        return path;
    }

    TempDir local_;
    Zelsim zelsim_{mount_zelsim_args()};
    std::unique_ptr<ZelsimMount> mount_;
};

// cp -p sets the copy's time on its descriptor before the close that
// uploads it: a file stored by one put and one stored in parts.
TEST_F(MountTimesTest, CpPreservesTheTimeAcrossTheUploadOfItsClose) {
    struct Case {
        const char* name;
        int64_t size;
    };
    const std::vector<Case> cases = {{"small", 1000}, {"parts", 8 * kMiB + 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = old_local_file(c.name, c.size);
        ASSERT_EQ(mtime_of(src), kPastSeconds);
        const std::string dst = mount_->path(c.name);
        ASSERT_EQ(run_shell("cp -p " + shell_quoted(src) + " " + shell_quoted(dst)), 0) << mount_->log();
        EXPECT_EQ(mtime_of(dst), kPastSeconds);
        // A listing brings the stored attributes; the time stays.
        ASSERT_EQ(run_shell("ls -l " + shell_quoted(mount_->path()) + " > /dev/null"), 0);
        EXPECT_EQ(mtime_of(dst), kPastSeconds);
    }
}

// rsync -a writes a temporary file, closes it, sets its time and renames it:
// run again at once, it finds every file up to date and sends none.
TEST_F(MountTimesTest, RsyncRunTwiceSendsNothingTheSecondTime) {
    const std::string tree = local_.sub("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0755), 0);
    const std::vector<std::string> files = {"a", "b", "sub/c"};
    for (const auto& f : files) {
        ASSERT_TRUE(write_whole_file(tree + "/" + f, byte_pattern(3000, f[0])));
        ASSERT_EQ(run_shell("touch -d " + shell_quoted(kPast) + " " + shell_quoted(tree + "/" + f)), 0);
    }
    const std::string dst = mount_->path("d");
    ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
    // Each file rsync sends is itemized as a line beginning with ">f".
    auto sent = [&](const std::string& out) {
        const int status = run_shell("rsync -a -i " + shell_quoted(tree + "/") + " " +
                                     shell_quoted(dst + "/") + " > " + shell_quoted(local_.sub(out)));
        EXPECT_EQ(status, 0) << mount_->log();
        std::vector<std::string> names;
        const std::string text = read_file(local_.sub(out));
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            if (line.starts_with(">f")) names.push_back(line.substr(line.rfind(' ') + 1));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return names;
    };
    EXPECT_EQ(sent("first"), files);
    for (const auto& f : files) EXPECT_EQ(mtime_of(dst + "/" + f), kPastSeconds) << f;
    EXPECT_EQ(sent("second"), std::vector<std::string>{});
}

// A time set on a file, and then the file appended to or emptied by its
// open: the file shows the time of that change, not the one set before it.
TEST_F(MountTimesTest, ChangesAfterASetTimeAreNewerThanIt) {
    for (const char* change : {"echo more >> ", ": > "}) {
        SCOPED_TRACE(change);
        const std::string path = mount_->path("f");
        ASSERT_TRUE(write_whole_file(path, "first"));
        ASSERT_EQ(run_shell("touch -d " + shell_quoted(kPast) + " " + shell_quoted(path)), 0);
        ASSERT_EQ(mtime_of(path), kPastSeconds);
        const time_t before = ::time(nullptr);
        ASSERT_EQ(run_shell(change + shell_quoted(path)), 0) << mount_->log();
        EXPECT_GE(mtime_of(path), before - 1);
    }
}

}  // namespace
