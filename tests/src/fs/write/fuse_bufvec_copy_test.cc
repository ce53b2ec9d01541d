// Copies out of libfuse's buffer vectors over memory, real pipes and real
// files, read in order or at their positions.

#include "src/fs/write/fuse_bufvec_copy.h"

#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/keltan/fs/temp_dir.h"

namespace ZelFileSystem {
namespace {

// A vector of up to four entries.
struct Vec {
    Vec() { v.count = v.idx = v.off = 0; }
    Vec(const Vec&) = delete;
    // `data` must outlive the vector.
    Vec& mem(std::string_view data) {
        fuse_buf& b = next();
        b.size = data.size();
        b.mem = const_cast<char*>(data.data());
        return *this;
    }
    // `seek`: read at pos plus the entry offset, else where the descriptor stands.
    Vec& fd(int fd, size_t size, bool seek = false, off_t pos = 0) {
        fuse_buf& b = next();
        b.size = size;
        b.flags = fuse_buf_flags(FUSE_BUF_IS_FD | (seek ? FUSE_BUF_FD_SEEK : 0));
        b.fd = fd;
        b.pos = pos;
        return *this;
    }
    fuse_buf& next() {
        fuse_buf& b = bufs[v.count++];
        b = fuse_buf{};
        return b;
    }
    // fuse_bufvec ends in one entry; the rest follow it in memory.
    union {
        fuse_bufvec v;
        struct {
            size_t count, idx, off;
            fuse_buf bufs[4];
        } room;
    };
    fuse_buf* bufs = room.bufs;
};

std::string copy(Vec& vec, size_t count, ssize_t* result) {
    std::string out(count, '\0');
    *result = copy_from_fuse_bufvec(&vec.v, out.data(), count);
    out.resize(*result > 0 ? size_t(*result) : 0);
    return out;
}

TEST(FuseBufvecCopyTest, MemoryEntriesAreCopiedAcrossEntryBoundaries) {
    const std::string a = "abcdef", b = "ghij";
    Vec vec;
    vec.mem(a).mem(b);
    ssize_t r;
    EXPECT_EQ(copy(vec, 4, &r), "abcd");
    EXPECT_EQ((vec.v.idx), 0u);
    EXPECT_EQ((vec.v.off), 4u);
    EXPECT_EQ(copy(vec, 4, &r), "efgh");
    EXPECT_EQ((vec.v.idx), 1u);
    EXPECT_EQ((vec.v.off), 2u);
    // Asking for more than is left stops at the vector's end.
    EXPECT_EQ(copy(vec, 10, &r), "ij");
    EXPECT_EQ((vec.v.idx), 2u);
    EXPECT_EQ(copy(vec, 1, &r), "");
    EXPECT_EQ(r, 0);
}

// Bytes that lie whole in the current memory entry are handed out where
// they are; anything else must be copied.
TEST(FuseBufvecCopyTest, BytesWholeInTheCurrentMemoryEntryNeedNoCopy) {
    const std::string a = "abcdef", b = "ghij";
    Vec vec;
    vec.mem(a).mem(b);
    EXPECT_EQ(fuse_bufvec_in_memory(&vec.v, 6), a.data());
    EXPECT_EQ(fuse_bufvec_in_memory(&vec.v, 7), nullptr) << "the bytes span two entries";
    ssize_t r;
    copy(vec, 4, &r);
    EXPECT_EQ(fuse_bufvec_in_memory(&vec.v, 2), a.data() + 4);
    copy(vec, 6, &r);
    EXPECT_EQ(fuse_bufvec_in_memory(&vec.v, 1), nullptr) << "the vector has ended";

    Vec fds;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    fds.v.buf[0].flags = FUSE_BUF_IS_FD;
    fds.v.buf[0].fd = pipe_fds[0];
    fds.v.buf[0].size = 1;
    fds.v.count = 1;
    EXPECT_EQ(fuse_bufvec_in_memory(&fds.v, 1), nullptr) << "a descriptor entry";
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(FuseBufvecCopyTest, DescriptorEntriesReadInOrderOrAtTheirPosition) {
    TempDir dir;
    const std::string content = "0123456789abcdefghij";
    int file = ::open((dir / "f").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, content.data(), content.size()), ssize_t(content.size()));

    // With FUSE_BUF_FD_SEEK the entry reads at its position plus its offset,
    // whatever the descriptor's own offset says.
    ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);
    Vec seek;
    seek.fd(file, 10, true, 5);
    ssize_t r;
    EXPECT_EQ(copy(seek, 3, &r), "567");
    EXPECT_EQ(copy(seek, 3, &r), "89a");
    EXPECT_EQ(::lseek(file, 0, SEEK_CUR), 0);

    // Without it the descriptor's offset moves.
    ASSERT_EQ(::lseek(file, 2, SEEK_SET), 2);
    Vec plain;
    plain.fd(file, 6).mem("XY");
    EXPECT_EQ(copy(plain, 8, &r), "234567XY");
    ::close(file);

    // A pipe delivers what was written, then the mixed vector goes on.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "pipe!", 5), 5);
    Vec mixed;
    mixed.mem("<").fd(p[0], 5).mem(">");
    EXPECT_EQ(copy(mixed, 7, &r), "<pipe!>");
    ::close(p[0]);
    ::close(p[1]);
}

TEST(FuseBufvecCopyTest, ShortAndFailedReads) {
    struct Case {
        const char* name;
        std::string in_pipe;  // written before the write end closes
        bool bad_fd;
        const char* lead;  // a memory entry before the descriptor
        ssize_t want_result;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"the end of a pipe gives the bytes so far", "abc", false, "", 3, "abc"},
        {"a pipe with nothing gives 0", "", false, "", 0, ""},
        {"a failed read with nothing copied gives -errno", "", true, "", -EBADF, ""},
        {"a failed read after copied bytes gives those bytes", "", true, "xy", 2, "xy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ASSERT_EQ(::write(p[1], c.in_pipe.data(), c.in_pipe.size()), ssize_t(c.in_pipe.size()));
        ::close(p[1]);
        Vec vec;
        if (*c.lead) vec.mem(c.lead);
        vec.fd(c.bad_fd ? -1 : p[0], 10);
        ssize_t r;
        EXPECT_EQ(copy(vec, std::strlen(c.lead) + 10, &r), c.want);
        EXPECT_EQ(r, c.want_result);
        ::close(p[0]);
    }
}

}  // namespace
}  // namespace ZelFileSystem
