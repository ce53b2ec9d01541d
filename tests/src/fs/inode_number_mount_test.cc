// Inode numbers through a real FUSE mount of a bucket on the emulator, while
// the kernel drops its cached inodes and forgets them: a path shows the same
// st_ino for as long as the mount runs, as programs that remember numbers
// (tar, find's loop check, rsync -H) expect of a local file system.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/src/fs/source_tree.h"
#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/fuse_mount.h"
#include "tests/support/outside_program.h"
#include "tests/support/process_end.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::FuseMount;
using zelfs::testing::make_source_tree;
using zelfs::testing::program_installed;
using zelfs::testing::read_whole_file;
using zelfs::testing::run_shell;
using zelfs::testing::shell_quoted;
using zelfs::testing::wait_until;
using zelfs::testing::write_whole_file;

class InodeNumberMountAloneTest : public testing::ZelsimFsTest {
protected:
    TreeFs& make() {
        ZelFsOptions o;
        o.enable_symlink = true;
        return make_fs(o);
    }

    // lstat's number of a path under the mount, 0 when it fails.
    static ino_t number(const FuseMount& mnt, const std::string& rel) {
        struct stat st {};
        return ::lstat(mnt.path(rel).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::map<std::string, ino_t> numbers(const FuseMount& mnt, const std::vector<std::string>& rels) {
        std::map<std::string, ino_t> out;
        for (const auto& rel : rels) out[rel] = number(mnt, rel);
        return out;
    }

    // How many FORGETs of that number the bridge logged (the number shown
    // is the nodeid the kernel knows the inode by).
    size_t forgets(ino_t ino) {
        return log.count(ALOG_DEBUG, "nodeid: " + std::to_string(ino) + ", nlookup");
    }

    // Has the kernel drop its unused dentries and inodes until a FORGET of
    // every number (all of them held by the kernel now) has reached the
    // file system: without it, a later lookup would find the inode still in
    // memory and prove nothing. The caches are dropped again every couple of
    // seconds for as long as the forgets keep coming, however slowly a busy
    // machine delivers them; only a minute in which none came is a failure.
    ::testing::AssertionResult forget_all(const std::map<std::string, ino_t>& inos) {
        std::map<ino_t, size_t> earlier;
        for (const auto& [rel, ino] : inos) earlier[ino] = forgets(ino);
        auto missing = [&] {
            std::string out;
            for (const auto& [rel, ino] : inos) {
                if (forgets(ino) == earlier[ino]) out += " " + rel;
            }
            return out;
        };
        std::string left = missing();
        for (int idle_rounds = 0; idle_rounds < 30; ++idle_rounds) {
            if (run_shell("echo 2 > /proc/sys/vm/drop_caches") != 0) {
                return ::testing::AssertionFailure() << "cannot drop the kernel's caches";
            }
            if (wait_until([&] { return missing().empty(); }, 2)) return ::testing::AssertionSuccess();
            if (const std::string now = missing(); now != left) {
                left = now;
                idle_rounds = -1;
            }
        }
        return ::testing::AssertionFailure() << "the kernel never forgot:" << left;
    }
};

// Numbers stay across forgets and renames (of the entry itself, and of the
// directory above a forgotten one); a removed name made again gets a number
// of its own; no two paths ever share one.
TEST_F(InodeNumberMountAloneTest, NumbersStayAcrossForgetsAndRenames) {
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(::mkdir(mnt.path("d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mnt.path("d/sub").c_str(), 0755), 0);
    ASSERT_TRUE(write_whole_file(mnt.path("d/f"), "file"));
    ASSERT_TRUE(write_whole_file(mnt.path("d/sub/g"), "deeper"));
    ASSERT_TRUE(write_whole_file(mnt.path("top"), "top"));
    ASSERT_EQ(::symlink("f", mnt.path("d/l").c_str()), 0);
    const std::vector<std::string> paths{"d", "d/sub", "d/f", "d/sub/g", "top", "d/l"};
    const auto before = numbers(mnt, paths);
    std::set<ino_t> seen;
    for (const auto& [rel, ino] : before) {
        ASSERT_NE(ino, 0u) << rel;
        EXPECT_TRUE(seen.insert(ino).second) << rel << " shares its number";
    }

    ASSERT_TRUE(forget_all(before));
    EXPECT_EQ(numbers(mnt, paths), before);

    // Renamed once the kernel forgot them: the entry keeps its number, and so
    // does what lies below a renamed directory, forgotten or not.
    ASSERT_TRUE(forget_all(before));
    ASSERT_EQ(run_shell("mv " + shell_quoted(mnt.path("d/f")) + " " + shell_quoted(mnt.path("d/f2")) +
                        " && mv " + shell_quoted(mnt.path("d")) + " " + shell_quoted(mnt.path("e"))),
              0);
    const std::map<std::string, std::string> moved{{"d", "e"},      {"d/sub", "e/sub"},
                                                   {"d/f", "e/f2"}, {"d/sub/g", "e/sub/g"},
                                                   {"top", "top"},  {"d/l", "e/l"}};
    std::map<std::string, ino_t> after;
    std::vector<std::string> renamed;
    for (const auto& [from, to] : moved) {
        after[to] = before.at(from);
        renamed.push_back(to);
    }
    EXPECT_EQ(numbers(mnt, renamed), after);
    ASSERT_TRUE(forget_all(after));
    EXPECT_EQ(numbers(mnt, renamed), after);

    // Removed (through the mount, or by another client while the kernel had
    // forgotten it) and made again: a new file, with a number no path had.
    ASSERT_TRUE(forget_all(after));
    ASSERT_TRUE(remove("e/sub/g"));
    EXPECT_EQ(number(mnt, "e/sub/g"), 0u);
    put("e/sub/g", "theirs");
    ASSERT_EQ(::unlink(mnt.path("top").c_str()), 0);
    ASSERT_TRUE(write_whole_file(mnt.path("top"), "again"));
    const auto remade = numbers(mnt, {"top", "e/sub/g"});
    for (const auto& [rel, ino] : remade) EXPECT_EQ(seen.count(ino), 0u) << rel;
    ASSERT_TRUE(forget_all(remade));
    EXPECT_EQ(numbers(mnt, {"top", "e/sub/g"}), remade);
}

// Plain listings (the kernel's READDIR, which asks for no attributes, as
// with readdirplus off and nothing cached) give each entry the number stat
// shows, also for entries the kernel has forgotten since, so that ls -i and
// find -inum agree with stat.
TEST_F(InodeNumberMountAloneTest, PlainListingsShowTheNumbersStatShows) {
    TreeFs& fs = make();
    zelfs::testing::FuseMountOptions options;
    options.bridge.readdirplus_mode = 0;
    options.bridge.attr_timeout = 0;
    options.bridge.entry_timeout = 0;
    FuseMount mnt(&fs, options);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(::mkdir(mnt.path("d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mnt.path("d/sub").c_str(), 0755), 0);
    ASSERT_TRUE(write_whole_file(mnt.path("d/f"), "file"));
    ASSERT_EQ(::symlink("f", mnt.path("d/l").c_str()), 0);
    put("d/theirs", "written by another client");
    std::map<std::string, ino_t> want;
    for (const char* name : {"sub", "f", "l", "theirs"}) want[name] = number(mnt, std::string("d/") + name);
    auto listed = [&] {
        std::map<std::string, ino_t> out;
        DIR* dir = ::opendir(mnt.path("d").c_str());
        if (!dir) return out;
        while (const dirent* e = ::readdir(dir)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out[e->d_name] = e->d_ino;
        }
        ::closedir(dir);
        return out;
    };
    EXPECT_EQ(listed(), want);
    const std::string f_path = mnt.path("d/f");
    const std::string find_f = "test \"$(find " + shell_quoted(mnt.path("d")) + " -inum " +
                               std::to_string(want["f"]) + ")\" = " + shell_quoted(f_path);
    EXPECT_EQ(run_shell(find_f), 0);

    std::map<std::string, ino_t> forgotten;
    for (const auto& [name, ino] : want) forgotten["d/" + name] = ino;
    ASSERT_TRUE(forget_all(forgotten));
    EXPECT_EQ(listed(), want);
    EXPECT_EQ(run_shell(find_f), 0);
    EXPECT_EQ(numbers(mnt, {"d/sub", "d/f", "d/l", "d/theirs"}), forgotten);
}

// A modification time a program set stays with its path when the kernel
// forgets the file: the store keeps none, and the mount keeps it for the
// attribute timeout.
TEST_F(InodeNumberMountAloneTest, ATimeAProgramSetStaysWhenTheKernelForgets) {
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(::mkdir(mnt.path("d").c_str(), 0755), 0);
    ASSERT_TRUE(write_whole_file(mnt.path("d/f"), "file"));
    ASSERT_EQ(run_shell("touch -d '2001-02-03 04:05:06 UTC' " + shell_quoted(mnt.path("d/f"))), 0);
    auto mtime = [&] {
        struct stat st {};
        return ::stat(mnt.path("d/f").c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
    };
    constexpr time_t kSet = 981173106;
    ASSERT_EQ(mtime(), kSet);
    ASSERT_TRUE(forget_all(numbers(mnt, {"d", "d/f"})));
    EXPECT_EQ(mtime(), kSet);
}

// tar notes each directory's and each placeholder's number as it makes them
// and checks it again when it sets the directory's times or turns the
// placeholder into the link at the end. Here the kernel drops its caches
// every 2 KiB record of the archive, so every few entries.
TEST_F(InodeNumberMountAloneTest, TarExtractsATreeWhileTheKernelForgets) {
    for (const char* program : {"tar", "diff"}) ASSERT_TRUE(program_installed(program));
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    TempDir local;
    const std::string src = local / "src";
    make_source_tree(src);
    ASSERT_EQ(
        run_shell("cd " + shell_quoted(src) +
                  " && for i in 1 2 3 4 5 6; do mkdir d$i && echo $i > d$i/f && ln -s ../top.txt d$i/up;"
                  " done"),
        0);
    const std::string archive = local / "tree.tar";
    ASSERT_EQ(run_shell("tar -b 4 -C " + shell_quoted(src) + " -cf " + shell_quoted(archive) + " ."), 0);
    ASSERT_EQ(::mkdir(mnt.path("x").c_str(), 0755), 0);

    const std::string errors = local / "tar-errors";
    const int status =
        run_shell("tar -b 4 -C " + shell_quoted(mnt.path("x")) + " -xf " + shell_quoted(archive) +
                  " --checkpoint=1 --checkpoint-action=exec='echo 2 > /proc/sys/vm/drop_caches' 2> " +
                  shell_quoted(errors));
    EXPECT_EQ(status, 0) << read_whole_file(errors);
    // The kernel sends its forgets on its own time, so the last ones may still be on their way.
    EXPECT_TRUE(wait_until([&] { return log.count(ALOG_DEBUG, "FORGET.") > 0; }))
        << "the kernel forgot nothing while tar ran";
    EXPECT_EQ(run_shell("diff -r --no-dereference " + shell_quoted(src) + " " + shell_quoted(mnt.path("x"))),
              0);
}

}  // namespace
}  // namespace ZelFileSystem
