// Symbolic links through a real FUSE mount of a bucket on the emulator: a
// target written in normal form reads back byte for byte from any depth, so
// programs that compare links with their source (git, rsync) find nothing
// changed after copying a tree in.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/src/fs/source_tree.h"
#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/fuse_mount.h"
#include "tests/support/outside_program.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::FuseMount;
using zelfs::testing::make_source_tree;
using zelfs::testing::program_installed;
using zelfs::testing::run_shell;
using zelfs::testing::shell_quoted;

std::string read_link(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? "error " + std::string(strerror(errno)) : std::string(buf, size_t(n));
}

// Everything a shell line prints on its standard output.
std::string output_of(const std::string& line) {
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = ::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class SymlinkMountTest : public testing::ZelsimFsTest {
protected:
    TreeFs& make() {
        ZelFsOptions o;
        o.enable_symlink = true;
        return make_fs(o);
    }
};

// A link made in a subdirectory reads back as its target was written, and
// a target in another form reads back as its normal form.
TEST_F(SymlinkMountTest, TargetsReadBackAsWritten) {
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(::mkdir(mnt.path("sl").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mnt.path("sl/deep").c_str(), 0755), 0);
    const struct {
        const char* link;
        const char* target;
        const char* shown;
    } cases[] = {
        {"sl/l1", "nonexistent", "nonexistent"}, {"sl/l2", "a/b/c", "a/b/c"},
        {"sl/l3", "../x", "../x"},               {"sl/l4", "a/./b//c", "a/b/c"},
        {"sl/l5", "..", ".."},                   {"sl/l6", "sub/", "sub/"},
        {"sl/deep/l7", "../../x", "../../x"},    {"sl/deep/l8", "../../sl/deep/y", "y"},
        {"l9", "sl/deep", "sl/deep"},            {"l10", ".", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(::symlink(c.target, mnt.path(c.link).c_str()), 0) << strerror(errno);
        EXPECT_EQ(read_link(mnt.path(c.link)), c.shown);
        // The size shown is the target's length, so a buffer sized from it
        // takes all of it.
        struct stat st {};
        ASSERT_EQ(::lstat(mnt.path(c.link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_size, off_t(strlen(c.shown)));
    }
    // The store keeps the target from the mount root.
    EXPECT_EQ(get("sl/l1"), "sl/nonexistent");
    EXPECT_EQ(get("sl/deep/l8"), "sl/deep/y");
    // One that leaves the mount root is refused.
    EXPECT_EQ(::symlink("../../x", mnt.path("sl/l11").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A target longer than the service keeps is refused as too long, before
// anything is stored; one that leaves the mount root as invalid.
TEST_F(SymlinkMountTest, RefusedTargets) {
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const struct {
        std::string target;
        int error;
    } cases[] = {
        {std::string(1023, 't'), 0},
        {std::string(1024, 't'), ENAMETOOLONG},
        {std::string(4000, 't'), ENAMETOOLONG},
        {"a/" + std::string(1022, 't'), ENAMETOOLONG},
        {"../x", EINVAL},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.size());
        const std::string link = "l" + std::to_string(i++);
        EXPECT_EQ(::symlink(c.target.c_str(), mnt.path(link).c_str()) == 0 ? 0 : errno, c.error);
        EXPECT_EQ(exists(link), c.error == 0);
    }
}

// Read from the store again, through a lookup or a listing, a link's size
// is the length of what reading it gives, at every depth.
TEST_F(SymlinkMountTest, StoredLinksShowTheLengthOfTheirTarget) {
    const struct {
        const char* link;
        const char* target;
    } cases[] = {
        {"s/up", ".."}, {"s/d/l", "../../top"}, {"s/d/near", "x"}, {"s/d/e/far", "../../../top"}, {"top", "s/d"},
    };
    {
        FuseMount mnt(&make());
        ASSERT_TRUE(mnt.ok());
        ASSERT_EQ(run_shell("mkdir -p " + shell_quoted(mnt.path("s/d/e"))), 0);
        for (const auto& c : cases) ASSERT_EQ(::symlink(c.target, mnt.path(c.link).c_str()), 0) << c.link;
    }
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "looked up");
        FuseMount mnt(&make());
        ASSERT_TRUE(mnt.ok());
        if (listed) {
            ASSERT_EQ(run_shell("ls -lR " + shell_quoted(mnt.path("")) + " > /dev/null"), 0);
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.link);
            struct stat st {};
            ASSERT_EQ(::lstat(mnt.path(c.link).c_str(), &st), 0) << strerror(errno);
            EXPECT_EQ(read_link(mnt.path(c.link)), c.target);
            EXPECT_EQ(st.st_size, off_t(strlen(c.target)));
        }
    }
}

// git compares every link of its index with what reading it gives: a clone
// into the mount shows nothing modified.
TEST_F(SymlinkMountTest, GitCloneLeavesStatusClean) {
    ASSERT_TRUE(program_installed("git"));
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    TempDir local;
    const std::string repo = local / "repo";
    make_source_tree(repo);
    const std::string git = "HOME=" + shell_quoted(local.path()) + " GIT_CONFIG_NOSYSTEM=1 git";
    ASSERT_EQ(run_shell(git + " -C " + shell_quoted(repo) +
                        " init -q && " + git + " -C " + shell_quoted(repo) + " add -A && " + git + " -C " +
                        shell_quoted(repo) + " -c user.name=t -c user.email=t@example.com commit -qm tree"),
              0);
    ASSERT_EQ(run_shell(git + " clone -q --no-hardlinks " + shell_quoted(repo) + " " + shell_quoted(mnt.path("clone"))),
              0);
    EXPECT_EQ(output_of(git + " -C " + shell_quoted(mnt.path("clone")) + " status --porcelain 2>&1"), "");
    EXPECT_EQ(read_link(mnt.path("clone/sub/deeper/up2")), "../../top.txt");
}

// rsync -a into the mount, then a checksum comparison of the same pair:
// no file content and no link differs (times and owners may).
TEST_F(SymlinkMountTest, RsyncFindsNothingToSendAfterACopy) {
    ASSERT_TRUE(program_installed("rsync"));
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    TempDir local;
    const std::string src = local / "src";
    make_source_tree(src);
    const std::string pair = shell_quoted(src + "/") + " " + shell_quoted(mnt.path("x") + "/");
    ASSERT_EQ(run_shell("rsync -a " + pair), 0);
    const std::string changes = output_of("rsync -a --checksum --dry-run --itemize-changes " + pair + " 2>&1");
    std::istringstream lines(changes);
    for (std::string line; std::getline(lines, line);) {
        // YXcstpoguax: "." is no transfer and "c" in the third place a changed
        // content or link target.
        EXPECT_TRUE(line.size() > 2 && line[0] == '.' && line[2] != 'c') << line << "\nall:\n" << changes;
    }
}

}  // namespace
}  // namespace ZelFileSystem
