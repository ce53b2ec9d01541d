// What each write mode allows besides writing a file at its end, through a
// real FUSE mount of a bucket on the emulator with the system calls programs
// make: only a random-write mount (a staging directory) changes a file
// anywhere else, and no mount allocates space.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/call_errno.h"
#include "tests/support/fuse_mount.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::err;
using zelfs::testing::FuseMount;
using zelfs::testing::write_whole_file;

// Runs `call` on a new file at `path` opened for writing, then closes it;
// the call's errno, or the close's when the call succeeded.
int on_new_file(const std::string& path, const std::function<int(int fd)>& call) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return errno;
    const int r = call(fd);
    const int closed = err(::close(fd));
    return r != 0 ? r : closed;
}

class WriteModeLimitsMountTest : public testing::ZelsimFsTest {};

TEST_F(WriteModeLimitsMountTest, OnlyRandomWriteChangesAFileAwayFromItsEnd) {
    using namespace std::string_literals;
    auto new_file = [](std::function<int(int fd)> call) {
        return [call](const std::string& path) { return on_new_file(path, call); };
    };
    const struct {
        const char* what;
        std::function<int(const std::string& path)> run;
        int random_error, other_error;
        std::string random_object;  // what a random-write mount stored
    } cases[] = {
        {"fallocate", new_file([](int fd) { return err(::fallocate(fd, 0, 0, 100000)); }), EOPNOTSUPP,
         EOPNOTSUPP, ""},
        // glibc writes the zeros itself, one a block, starting away from the end.
        {"posix_fallocate", new_file([](int fd) { return ::posix_fallocate(fd, 0, 100000); }), 0, EINVAL,
         std::string(100000, '\0')},
        {"ftruncate growing an empty file", new_file([](int fd) { return err(::ftruncate(fd, 5)); }), 0,
         EOPNOTSUPP, "\0\0\0\0\0"s},
        {"truncate of a stored file to a smaller size",
         [](const std::string& p) {
             return write_whole_file(p, "hello") ? err(::truncate(p.c_str(), 3)) : -1;
         },
         0, EOPNOTSUPP, "hel"},
        {"pwrite past the end", new_file([](int fd) { return err(::pwrite(fd, "x", 1, 2)); }), 0, EINVAL,
         "\0\0x"s},
        {"pwrite before the end",
         new_file([](int fd) { return ::write(fd, "abc", 3) == 3 ? err(::pwrite(fd, "x", 1, 1)) : -1; }), 0,
         EINVAL, "axc"},
    };
    for (const std::string mode : {"streaming", "appendable", "random"}) {
        SCOPED_TRACE(mode);
        const bool random = mode == "random";
        TempDir staging;
        ZelFsOptions o;
        o.enable_appendable_object = mode == "appendable";
        if (random) {
            o.temp_dir = staging.path();
            o.temp_dir_free_bytes = 0;
        }
        TreeFs& fs = make_fs(o);
        FuseMount mnt(&fs);
        ASSERT_TRUE(mnt.ok());
        int i = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string name = mode + std::to_string(i++);
            const int expected = random ? c.random_error : c.other_error;
            EXPECT_EQ(c.run(mnt.path(name)), expected);
            if (random && expected == 0) {
                EXPECT_EQ(get(name), c.random_object);
            }
        }
    }
}

}  // namespace
}  // namespace ZelFileSystem
