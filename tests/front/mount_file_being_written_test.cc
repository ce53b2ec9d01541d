// Reading a file that is still being written through `zelfs2 mount` of a
// zelsim bucket. In the default streaming mode the written bytes are in
// upload buffers and parts that no reader reaches before the close, so every
// read of the file says so with EBUSY, through any descriptor, and never
// gives a part of the bytes or ENOENT; after the close they read back whole.
// Random-write (--temp_dir) and appendable mounts serve such reads, as
// programs that read back what they write (git) need.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/front/zelsim_mount.h"
#include "tests/support/call_errno.h"
#include "tests/support/file_bytes.h"
#include "tests/support/outside_program.h"

namespace {

using zelfs::testing::byte_pattern;
using zelfs::testing::err;
using zelfs::testing::mount_zelsim_args;
using zelfs::testing::pread_all;
using zelfs::testing::program_installed;
using zelfs::testing::run_shell;
using zelfs::testing::shell_quoted;
using zelfs::testing::Zelsim;
using zelfs::testing::ZelsimMount;

// A second descriptor, read-only or read-write, opened while the writer
// still writes: each of its reads is refused until the writer's close.
TEST(MountFileBeingWritten, ReadsOfAStreamedFileAreBusyUntilItsClose) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    ZelsimMount mount(zelsim);
    ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
    const std::string data = byte_pattern(51000, 'w');
    for (const int reader_flags : {O_RDONLY, O_RDWR}) {
        SCOPED_TRACE(reader_flags);
        const std::string path = mount.path("w" + std::to_string(reader_flags));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(::write(fd, data.data(), 50000), 50000);
        const int r = ::open(path.c_str(), reader_flags);
        ASSERT_GE(r, 0) << strerror(errno);
        ASSERT_EQ(::write(fd, data.data() + 50000, 1000), 1000);
        char buf[1000];
        for (const off_t at : {off_t(49000), off_t(0), off_t(50500)}) {
            SCOPED_TRACE(at);
            const ssize_t n = ::pread(r, buf, sizeof(buf), at);
            EXPECT_EQ(n, -1);
            EXPECT_EQ(err(n), EBUSY);
        }
        EXPECT_EQ(err(::close(fd)), 0) << mount.log();
        EXPECT_TRUE(pread_all(r) == data);
        EXPECT_EQ(err(::close(r)), 0);
    }
}

// git clone writes its pack file and reads it back while writing it: a
// random-write or appendable mount serves those reads, and the clone is
// whole; in the default mode the clone fails and says the pack file was
// busy, not that it was missing.
TEST(MountFileBeingWritten, GitClonesWhereTheWriterServesItsReads) {
    for (const char* program : {"git", "diff"}) ASSERT_TRUE(program_installed(program));
    TempDir local;
    const std::string origin = local.sub("origin"), work = local.sub("work"), staging = local.sub("staging");
    ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
    // A small repository of a few commits, with a file the packer stores as
    // a delta of its earlier version.
    const std::string git = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";
    std::string setup = git + "init -q " + shell_quoted(work) + " && cd " + shell_quoted(work);
    for (int i = 0; i < 4; ++i) {
        setup += " && seq 1 " + std::to_string(2000 + i * 10) + " > numbers && echo " + std::to_string(i) +
                 " > f" + std::to_string(i) + " && " + git + "add -A && " + git + "commit -q -m c" +
                 std::to_string(i);
    }
    setup += " && " + git + "clone -q --bare " + shell_quoted(work) + " " + shell_quoted(origin);
    ASSERT_EQ(run_shell(setup), 0);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool cloned;
    };
    const std::vector<Case> cases = {
        {"random-write", {"--temp_dir=" + staging}, true},
        {"appendable", {"--enable_appendable_object"}, true},
        {"streaming", {}, false},
    };
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelsimMount mount(zelsim, c.args);
        ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
        const std::string clone = mount.path(c.name), errors = local.sub(std::string(c.name) + ".err");
        // file:// makes git send a pack, as over the network.
        const int status = run_shell(git + "clone -q " + shell_quoted("file://" + origin) + " " +
                                     shell_quoted(clone) + " 2> " + shell_quoted(errors));
        if (!c.cloned) {
            EXPECT_NE(status, 0);
            EXPECT_NE(read_file(errors).find("cannot pread pack file: Device or resource busy"),
                      std::string::npos)
                << read_file(errors);
            continue;
        }
        EXPECT_EQ(status, 0) << read_file(errors) << mount.log();
        EXPECT_EQ(run_shell("cd " + shell_quoted(clone) + " && " + git + "fsck --no-progress > /dev/null"),
                  0);
        EXPECT_EQ(run_shell("diff -r --exclude=.git " + shell_quoted(work) + " " + shell_quoted(clone)), 0);
    }
}

}  // namespace
