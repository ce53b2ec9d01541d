// Random writes through a real FUSE mount of a bucket on the emulator with a
// staging directory: in-place rewrites by dd and fio, size changes up and
// down, a directory renamed while a file below it holds staged data, and
// unflushed writes read back; every result is compared byte for byte with
// the same steps on a local file. A file removed while open lives on under a
// hidden name until its last close.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/fuse_mount.h"
#include "tests/support/outside_program.h"
#include "tests/support/process_end.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::byte_pattern;
using zelfs::testing::FuseMount;
using zelfs::testing::pread_all;
using zelfs::testing::run_shell;
using zelfs::testing::shell_quoted;
using zelfs::testing::wait_until;
using zelfs::testing::write_whole_file;

class RandomWriteMountTest : public testing::ZelsimFsTest {
protected:
    TreeFs& make() {
        ZelFsOptions o;
        o.temp_dir = staging.path();
        o.temp_dir_free_bytes = 0;
        o.upload_concurrency = 8;
        o.upload_buffer_size = 2 << 20;  // parts of 2 MiB: the files below go up in several
        return make_fs(o);
    }
    // The same command line on the mounted file and on its local copy, @F
    // standing for the file; both must succeed.
    void both(const FuseMount& mnt, const std::string& command, const std::string& rel) {
        for (const std::string& target : {mnt.path(rel), local / rel}) {
            std::string line = command;
            for (size_t at; (at = line.find("@F")) != std::string::npos;) line.replace(at, 2, shell_quoted(target));
            ASSERT_EQ(run_shell(line), 0) << line;
        }
    }
    void expect_same(const FuseMount& mnt, const std::string& rel) {
        EXPECT_EQ(run_shell("cmp '" + mnt.path(rel) + "' '" + (local / rel) + "'"), 0) << rel;
    }

    TempDir staging;
    TempDir local;
};

TEST_F(RandomWriteMountTest, InPlaceWritesAndSizeChangesMatchALocalFile) {
    ASSERT_TRUE(zelfs::testing::program_installed("fio"));
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(run_shell("head -c 5242880 /dev/urandom > '" + (local / "seed") + "'"), 0);
    both(mnt, "cp '" + (local / "seed") + "' @F", "f");
    expect_same(mnt, "f");
    both(mnt, "printf 'HELLO' | dd of=@F bs=1 seek=3000000 conv=notrunc status=none", "f");
    both(mnt, "head -c 4096 /dev/zero | tr '\\0' 'z' | dd of=@F bs=4096 seek=100 conv=notrunc,fsync status=none",
         "f");
    expect_same(mnt, "f");
    // The same seed gives fio the same offsets and bytes on both files.
    both(mnt,
         "fio --name=rw --filename=@F --rw=randwrite --bs=4k --size=5m --io_size=256k --randrepeat=1 "
         "--randseed=7 --ioengine=psync --fsync=16 --buffer_pattern=0x5a5aa5a5 --output=/dev/null",
         "f");
    expect_same(mnt, "f");
    both(mnt, "truncate -s 3000001 @F", "f");
    expect_same(mnt, "f");
    both(mnt, "truncate -s 7340033 @F && printf 'tail' >> @F", "f");
    expect_same(mnt, "f");
    EXPECT_TRUE(get("f") == [&] {
        std::string bytes;
        FILE* in = ::fopen((local / "f").c_str(), "rb");
        char buf[65536];
        for (size_t n; in && (n = ::fread(buf, 1, sizeof(buf), in)) > 0;) bytes.append(buf, n);
        if (in) ::fclose(in);
        return bytes;
    }());
}

TEST_F(RandomWriteMountTest, DirectoryRenamedWhileAFileBelowHoldsStagedData) {
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    ASSERT_EQ(::mkdir((local / "e").c_str(), 0700), 0);
    ASSERT_EQ(run_shell("mkdir '" + mnt.path("d") + "' && printf '0123456789' > '" + mnt.path("d/f") + "'"), 0);
    // fd 3 keeps the file open with a staged write while the directory moves.
    ASSERT_EQ(run_shell("exec 3<>'" + mnt.path("d/f") + "' && printf 'AB' >&3 && mv '" + mnt.path("d") + "' '" +
                 mnt.path("e") + "' && printf 'CD' >&3 && exec 3>&-"),
              0);
    ASSERT_EQ(run_shell("printf 'ABCD456789' > '" + (local / "e/f") + "'"), 0);
    expect_same(mnt, "e/f");
    EXPECT_NE(run_shell("test -e '" + mnt.path("d") + "'"), 0);
    EXPECT_FALSE(exists("d/f"));
}

// Reads past the page cache see unflushed random writes: the writing
// process through its own descriptor and through one it opened before the
// writes, and another process; the store keeps the old object meanwhile.
TEST_F(RandomWriteMountTest, UnflushedWritesReadBackBeforeFsync) {
    const std::string seed = byte_pattern(3 << 20, 1);
    put("f", seed);
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const std::string path = mnt.path("f");
    const int w = ::open(path.c_str(), O_RDWR | O_DIRECT);
    const int r = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(w, 0) << strerror(errno);
    ASSERT_GE(r, 0) << strerror(errno);
    std::string model = seed;
    const struct {
        uint64_t offset;
        std::string data;
    } writes[] = {
        {5, "HELLO"},                                // inside the stored object
        {(2 << 20) - 100, byte_pattern(4096, 2)},    // across a chunk edge
        {(6 << 20) + 7, byte_pattern(1 << 20, 3)},   // past the stored end, over a hole
    };
    for (const auto& c : writes) {
        ASSERT_EQ(::pwrite(w, c.data.data(), c.data.size(), off_t(c.offset)), ssize_t(c.data.size()))
            << strerror(errno);
        if (model.size() < c.offset + c.data.size()) model.resize(c.offset + c.data.size(), '\0');
        model.replace(c.offset, c.data.size(), c.data);
    }
    EXPECT_TRUE(pread_all(w) == model);
    EXPECT_TRUE(pread_all(r) == model);
    EXPECT_TRUE(get("f") == seed) << "nothing is flushed yet";
    // The other process reads before it ends; its copy of the writer's
    // descriptor, closed then, flushes the file as any close does.
    ASSERT_TRUE(write_whole_file(local / "f", model));
    expect_same(mnt, "f");

    ASSERT_EQ(::fsync(w), 0) << strerror(errno);
    EXPECT_TRUE(get("f") == model);
    EXPECT_TRUE(pread_all(r) == model);
    EXPECT_EQ(::close(r), 0);
    EXPECT_EQ(::close(w), 0);
}

// The names in the mount's root.
std::vector<std::string> root_names(const FuseMount& mnt) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mnt.path())) {
        names.push_back(entry.path().filename());
    }
    return names;
}

TEST_F(RandomWriteMountTest, RmOfAnOpenFileHidesItUntilTheLastClose) {
    put("u", "0123456789");
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const int fd = ::open(mnt.path("u").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::pwrite(fd, "xy", 2, 0), 2);
    ASSERT_EQ(run_shell("rm '" + mnt.path("u") + "'"), 0);

    const std::vector<std::string> names = root_names(mnt);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size(), 36u) << names[0];
    EXPECT_EQ(names[0].rfind(".fuse_hidden", 0), 0u) << names[0];
    EXPECT_FALSE(exists("u"));
    EXPECT_EQ(get(names[0]), "xy23456789") << "the staged bytes went with it";

    char buf[16] = {};
    ASSERT_EQ(::pread(fd, buf, sizeof(buf), 0), 10) << strerror(errno);
    EXPECT_EQ(std::string(buf, 10), "xy23456789");
    ASSERT_EQ(::pwrite(fd, "!", 1, 10), 1);
    ASSERT_EQ(::pread(fd, buf, sizeof(buf), 0), 11) << strerror(errno);
    EXPECT_EQ(std::string(buf, 11), "xy23456789!");
    ASSERT_EQ(::close(fd), 0);
    // The kernel sends the release after close has returned.
    EXPECT_TRUE(wait_until([&] { return !exists(names[0]); }));
    EXPECT_TRUE(root_names(mnt).empty());
}

}  // namespace
}  // namespace ZelFileSystem
