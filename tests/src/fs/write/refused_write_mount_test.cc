// A write that the size limit refuses, through a real FUSE mount of a bucket
// on the emulator: it is refused before the writer merges the object, every
// later write on the handle is refused the same way, and the mount goes on
// serving.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "src/fs/write/zel_streaming_writer.h"
#include "tests/src/fs/seq_writer_fixture.h"
#include "tests/support/fuse_mount.h"

namespace ZelFileSystem {
namespace {

using testing::MiB;
using zelfs::testing::FaultRule;
using zelfs::testing::FuseMount;

class RefusedWriteMountTest : public testing::SeqWriterTest {};

// The object is announced (by the answer to the writer's HEAD) one byte
// beyond the last part of the smallest upload buffer, which nobody needs to
// store: any append is refused, without a part copy of the object.
TEST_F(RefusedWriteMountTest, AnAppendPastTheLastPartIsRefusedAgainAndTheMountServesOn) {
    make(MiB);
    seed("/big", "abc");
    FuseMount mnt(fs);
    ASSERT_TRUE(mnt.ok());
    const int fd = ::open(mnt.path("big").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond")
                                    .method("HEAD")
                                    .key_prefix("big")
                                    .raw("headers", R"({"x-zel-object-type":"Normal",)"
                                                    R"("x-zel-storage-class":"Standard","ETag":"\"e\""})")
                                    .number("content_length", int64_t(kZelMaxPartNumber * MiB + 1))),
              200);
    const size_t from = mark();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        errno = 0;
        EXPECT_EQ(::write(fd, "x", 1), -1);
        EXPECT_EQ(errno, EFBIG);
    }
    EXPECT_TRUE(logged("has already reached the max part number: 10000"));
    const std::vector<std::string> sent = requests_since(from);
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(),
                             [](const std::string& w) { return w == "INIT" || w.starts_with("COPY "); }))
        << ::testing::PrintToString(sent);
    EXPECT_EQ(::close(fd), 0);
    zelsim->clear_faults();

    // The mount serves on: a new file is written and read back, the old one is whole.
    const std::string path = mnt.path("after");
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(out, 0) << strerror(errno);
    ASSERT_EQ(::write(out, "served", 6), 6);
    ASSERT_EQ(::close(out), 0);
    EXPECT_EQ(object("/after"), "served");
    EXPECT_EQ(object("/big"), "abc");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);
}

}  // namespace
}  // namespace ZelFileSystem
