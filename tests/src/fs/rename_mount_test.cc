// Renames through a real FUSE mount of a bucket on the emulator: the real mv
// and renameat2 from the test, over files, directories full of objects and
// names the kernel believes missing, and renames beside lookups that cross
// the same two directories.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tests/src/fs/finish_or_exit.h"
#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/call_errno.h"
#include "tests/support/fuse_mount.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::byte_pattern;
using zelfs::testing::err;
using zelfs::testing::FaultRule;
using zelfs::testing::FuseMount;
using zelfs::testing::FuseMountOptions;
using zelfs::testing::read_whole_file;
using zelfs::testing::run_shell;
using zelfs::testing::shell_quoted;
using zelfs::testing::write_whole_file;

// The kernel asks again for every name it found, so that a lookup of the
// path reaches the file system every time.
FuseMountOptions revalidating() {
    FuseMountOptions o;
    o.bridge.entry_timeout = 0;
    o.bridge.attr_timeout = 0;
    return o;
}

class RenameMountTest : public testing::ZelsimFsTest {
protected:
    int mv(const FuseMount& mnt, const std::string& from, const std::string& to) {
        return run_shell("mv " + shell_quoted(mnt.path(from)) + " " + shell_quoted(mnt.path(to)));
    }
    int rename2(const FuseMount& mnt, const std::string& from, const std::string& to, unsigned flags) {
        return err(::renameat2(AT_FDCWD, mnt.path(from).c_str(), AT_FDCWD, mnt.path(to).c_str(), flags));
    }
};

TEST_F(RenameMountTest, FileOverFileByMvAndRenameat2) {
    put("a", "new data");
    put("b", "old");
    put("c", "third");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(read_whole_file(mnt.path("b")), "old");
    ASSERT_EQ(mv(mnt, "a", "b"), 0);
    EXPECT_EQ(read_whole_file(mnt.path("b")), "new data");
    EXPECT_EQ(read_whole_file(mnt.path("a")), "<missing>");
    EXPECT_EQ(get("b"), "new data");
    EXPECT_FALSE(exists("a"));

    ASSERT_EQ(rename2(mnt, "b", "c", 0), 0);
    EXPECT_EQ(read_whole_file(mnt.path("c")), "new data");
    EXPECT_EQ(get("c"), "new data");
    EXPECT_FALSE(exists("b"));
}

// Every object is copied by the service, then the sources go in one batch.
TEST_F(RenameMountTest, MvOfADirectoryWithObjects) {
    constexpr int kObjects = 300;
    put("d/");
    for (int i = 0; i < kObjects; ++i) put("d/sub" + std::to_string(i % 3) + "/o" + std::to_string(i), "v");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    struct stat st {};
    ASSERT_EQ(err(::stat(mnt.path("d").c_str(), &st)), 0);
    const size_t mark = request_mark();
    ASSERT_EQ(mv(mnt, "d", "e"), 0);
    EXPECT_EQ(keys_after(mark, "POST").size(), 1u);
    EXPECT_EQ(keys_after(mark, "DELETE"), std::vector<std::string>{"d/"});
    EXPECT_EQ(requests_after(mark, "PUT").size(), size_t(kObjects) + 1) << "the objects and the marker";
    EXPECT_TRUE(exists("e/"));
    EXPECT_FALSE(exists("d/"));
    for (int i : {0, 151, kObjects - 1}) {
        const std::string rel = "sub" + std::to_string(i % 3) + "/o" + std::to_string(i);
        EXPECT_EQ(get("e/" + rel), "v") << rel;
        EXPECT_FALSE(exists("d/" + rel)) << rel;
    }
    size_t listed = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mnt.path("e"))) {
        listed += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(listed, size_t(kObjects));
    EXPECT_EQ(err(::stat(mnt.path("d").c_str(), &st)), ENOENT);
}

// A directory rename whose copies the service refuses part-way fails and
// undoes what it did: the copies made go, the source stays whole, and a
// destination directory that was there stays, with its marker.
TEST_F(RenameMountTest, AFailedDirectoryRenameLeavesBothAsTheyWere) {
    constexpr int kObjects = 300;
    std::vector<std::string> keys = {"d/"};
    for (int i = 0; i < kObjects; ++i)
        keys.push_back("d/sub" + std::to_string(i % 3) + "/o" + std::to_string(i));
    for (const std::string& key : keys) put(key, key.ends_with('/') ? "" : "v");
    std::sort(keys.begin(), keys.end());
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    for (bool destination_there : {false, true}) {
        SCOPED_TRACE(destination_there ? "onto an empty directory" : "onto a free name");
        if (destination_there) {
            ASSERT_EQ(err(::mkdir(mnt.path("e").c_str(), 0755)), 0);
        }
        ASSERT_EQ(
            zelsim->add_fault(FaultRule("error").method("PUT").key_prefix("e/sub1/").number("status", 500)),
            200);
        EXPECT_EQ(rename2(mnt, "d", "e", 0), EIO);
        ASSERT_EQ(zelsim->clear_faults(), 200);
        std::vector<std::string> want = keys;
        if (destination_there) want.push_back("e/");
        EXPECT_EQ(bucket_keys(), want);
        size_t listed = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(mnt.path("d"))) {
            listed += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(listed, size_t(kObjects));
        struct stat st {};
        EXPECT_EQ(err(::stat(mnt.path("e/sub0").c_str(), &st)), ENOENT);
    }
}

// A key that the batch delete's XML cannot carry (a control character, a
// byte that is not UTF-8) is deleted on its own, so the rename completes and
// no copy stays behind at the source, whether the byte is in the
// directory's name or in a name below it.
TEST_F(RenameMountTest, MvOfADirectoryWhoseKeysTheBatchDeleteCannotCarry) {
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const struct {
        std::string dir, file;
    } cases[] = {{"rd\x01", "f"}, {"plain", "f\x1f"}, {"utf\xff", "g"}, {"tab\tdir", "h\x7f"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir + "/" + c.file);
        ASSERT_EQ(err(::mkdir(mnt.path(c.dir).c_str(), 0755)), 0);
        ASSERT_TRUE(write_whole_file(mnt.path(c.dir + "/" + c.file), "x"));
        ASSERT_TRUE(write_whole_file(mnt.path(c.dir + "/plain"), "y"));
        const std::string to = c.dir + "E";
        EXPECT_EQ(rename2(mnt, c.dir, to, 0), 0);
        EXPECT_EQ(get(to + "/" + c.file), "x");
        EXPECT_EQ(get(to + "/plain"), "y");
        for (const std::string& gone : {c.dir + "/", c.dir + "/" + c.file, c.dir + "/plain"}) {
            EXPECT_FALSE(exists(gone)) << gone;
        }
        EXPECT_EQ(read_whole_file(mnt.path(to + "/" + c.file)), "x");
        EXPECT_EQ(read_whole_file(mnt.path(c.dir + "/" + c.file)), "<missing>");
    }
}

// The kernel looks a rename's target up itself, so RENAME_NOREPLACE onto a
// name reaches the file system only while its lookups answer that the name
// is missing: here from the negative cache. The store is asked all the same,
// and an object put there since is never overwritten.
TEST_F(RenameMountTest, NoReplaceOntoNamesTheNegativeCacheHolds) {
    put("src", "mine");
    put("stale", "first");
    ZelFsOptions o;
    o.attr_timeout = 0;  // every lookup of a found name asks the store
    o.zel_negative_cache_timeout = 600;
    o.zel_negative_cache_size = 100;
    TreeFs& fs = make_fs(o);
    FuseMount mnt(&fs, revalidating());
    ASSERT_TRUE(mnt.ok());
    struct stat st {};
    ASSERT_EQ(err(::stat(mnt.path("src").c_str(), &st)), 0);
    // "stale" gets an inode, whose object then goes; "taken" is missing.
    ASSERT_EQ(err(::stat(mnt.path("stale").c_str(), &st)), 0);
    ASSERT_TRUE(remove("stale"));
    for (const char* name : {"stale", "taken"}) ASSERT_EQ(err(::stat(mnt.path(name).c_str(), &st)), ENOENT);
    // Another client makes both names.
    put("stale", "made again");
    put("taken", "theirs");
    for (const char* name : {"stale", "taken"}) {
        SCOPED_TRACE(name);
        const size_t mark = request_mark();
        EXPECT_EQ(rename2(mnt, "src", name, RENAME_NOREPLACE), EEXIST);
        EXPECT_GE(log.count(ALOG_INFO, "rename. from 1, src to 1, " + std::string(name) + " flags 1"), 1u);
        EXPECT_TRUE(requests_after(mark, "PUT").empty());
        EXPECT_TRUE(requests_after(mark, "DELETE").empty());
    }
    EXPECT_EQ(get("stale"), "made again");
    EXPECT_EQ(get("taken"), "theirs");
    EXPECT_EQ(get("src"), "mine");
    EXPECT_EQ(read_whole_file(mnt.path("src")), "mine");
}

TEST_F(RenameMountTest, ExchangeIsRefused) {
    put("f", "F");
    put("g", "G");
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const size_t mark = request_mark();
    EXPECT_EQ(rename2(mnt, "f", "g", RENAME_EXCHANGE), EOPNOTSUPP);
    EXPECT_TRUE(requests_after(mark, "PUT").empty());
    EXPECT_EQ(read_whole_file(mnt.path("f")), "F");
    EXPECT_EQ(read_whole_file(mnt.path("g")), "G");
}

// Data written but not yet uploaded goes up under the old name before the
// store renames it; what is written after goes on under the new name.
TEST_F(RenameMountTest, AFileRenamedWithUnflushedWritesKeepsEveryByte) {
    const std::string before = byte_pattern(3 << 20, 1);
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const int fd = ::open(mnt.path("f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, before.data(), before.size()), ssize_t(before.size()));
    ASSERT_EQ(err(::rename(mnt.path("f").c_str(), mnt.path("g").c_str())), 0);
    EXPECT_EQ(get("g"), before);
    EXPECT_FALSE(exists("f"));
    EXPECT_EQ(err(::close(fd)), 0);
    EXPECT_EQ(get("g"), before);
    EXPECT_EQ(read_whole_file(mnt.path("g")), before);
    EXPECT_EQ(read_whole_file(mnt.path("f")), "<missing>");
}

// rename a/x a/b/y and back, where b was made before a and moved under it,
// while stat of a/b/y makes the kernel look a and b up again every time: the
// lookups hold a while they take b, and the renames must not hold b while
// they wait for a. b's nodeid, its st_ino, is below a's, so renames that
// locked their parents by nodeid would take b first; a path keeps its number
// when the kernel forgets its inode (another program may drop the caches at
// any time), and the number is checked again after the run so that the case
// is known to have held throughout.
TEST_F(RenameMountTest, RenamesIntoASubdirectoryBesideLookupsOfIt) {
    TreeFs& fs = make_fs();
    FuseMount mnt(&fs, revalidating());
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(err(::mkdir(mnt.path("b").c_str(), 0755)), 0);
    ASSERT_EQ(err(::mkdir(mnt.path("a").c_str(), 0755)), 0);
    struct stat a {}, b {};
    ASSERT_EQ(err(::stat(mnt.path("a").c_str(), &a)), 0);
    ASSERT_EQ(err(::stat(mnt.path("b").c_str(), &b)), 0);
    ASSERT_LT(b.st_ino, a.st_ino);
    ASSERT_EQ(mv(mnt, "b", "a/b"), 0);

    ASSERT_TRUE(write_whole_file(mnt.path("a/x"), "moving"));
    constexpr int kRounds = 1000;
    std::atomic<bool> done{false};
    // Completed calls, so that a slow machine is told from a deadlock.
    std::atomic<uint64_t> renamed{0}, statted{0};
    auto stat_loop = [&] {
        // Missing or found, depending on the round: either answer will do.
        for (struct stat st {}; !done.load(); ++statted) ::stat(mnt.path("a/b/y").c_str(), &st);
        return 0;
    };
    auto stats1 = std::async(std::launch::async, stat_loop);
    auto stats2 = std::async(std::launch::async, stat_loop);
    // Down into b and back up again, which locks the same two directories.
    auto renames = std::async(std::launch::async, [&] {
        int failed = 0;
        for (int i = 0; i < kRounds; ++i, ++renamed) {
            const bool down = i % 2 == 0;
            const std::string from = mnt.path(down ? "a/x" : "a/b/y"), to = mnt.path(down ? "a/b/y" : "a/x");
            failed += ::rename(from.c_str(), to.c_str()) == 0 ? 0 : 1;
        }
        done = true;
        return failed;
    });
    auto abandon = [&] { mnt.abandon(); };
    testing::finish_or_exit(renames, "the renames", 0, abandon, &renamed);
    testing::finish_or_exit(stats1, "the stats", 0, abandon, &statted);
    testing::finish_or_exit(stats2, "the stats", 0, abandon, &statted);
    EXPECT_EQ(get("a/x"), "moving");
    EXPECT_FALSE(exists("a/b/y"));
    struct stat after {};
    ASSERT_EQ(err(::stat(mnt.path("a/b").c_str(), &after)), 0);
    EXPECT_EQ(after.st_ino, b.st_ino) << "b got another number, so the renames may have locked it after a";
    ASSERT_EQ(err(::stat(mnt.path("a").c_str(), &after)), 0);
    EXPECT_EQ(after.st_ino, a.st_ino);
}
}  // namespace
}  // namespace ZelFileSystem
