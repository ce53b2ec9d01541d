/*
 * Checks the adaptor that accepts reads and writes of any offset and length and turns them into
 * whole-block requests on the file below. Several tests place a counting Probe between the adaptor
 * and a buffered file, and so check the number of requests as well as the bytes. Expected content
 * is kept in a plain string that takes the same writes. Where the file is read back, the adaptor
 * is destroyed first. The last test runs a random sequence over an O_DIRECT file, once for each of
 * two engines.
 */
#include "keltan/fs/aligned_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "keltan/fs/localfs.h"
#include "tests/keltan/fs/aligned_buffer.h"
#include "tests/keltan/fs/direct_io.h"
#include "tests/keltan/fs/runtime_scope.h"
#include "tests/keltan/fs/temp_dir.h"

namespace {

using keltan::fs::AlignedFileAdaptor;
using keltan::fs::ForwardFileBase_Ownership;
using keltan::fs::IFile;
using keltan::fs::IFileSystem;

constexpr size_t A = 4096;

// Passes everything on and counts what reaches the wrapped file.
class Probe : public ForwardFileBase_Ownership<IFile> {
public:
    // The probe owns the file it wraps, and the adaptor in turn owns the probe, so destroying the
    // adaptor ends all three.
    explicit Probe(IFile* file) : ForwardFileBase_Ownership<IFile>(file, true) {}

    // These count requests, not bytes or blocks: a vector request adds one, however many entries
    // it has.
    int reads = 0, writes = 0, truncates = 0;
    bool fail_fstat = false;
    // The buffer of the latest request, or its first entry for a vector. It may be gone once the
    // request is over, so tests compare the address and do not read through it.
    const void* last_buf = nullptr;

    ssize_t pread(void* buf, size_t count, off_t offset) override {
        ++reads, last_buf = buf;
        return file_->pread(buf, count, offset);
    }
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        ++reads, last_buf = iov[0].iov_base;
        return file_->preadv2(iov, iovcnt, offset, flags);
    }
    ssize_t preadv2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        ++reads, last_buf = iov[0].iov_base;
        return file_->preadv2_mutable(iov, iovcnt, offset, flags);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        ++writes, last_buf = buf;
        return file_->pwrite(buf, count, offset);
    }
    ssize_t pwritev2_mutable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        ++writes, last_buf = iov[0].iov_base;
        return file_->pwritev2_mutable(iov, iovcnt, offset, flags);
    }
    int ftruncate(off_t length) override {
        ++truncates;
        return file_->ftruncate(length);
    }
    int fstat(struct stat* st) override {
        // Simulates a file whose size cannot be learned, without touching the wrapped file.
        if (fail_fstat) {
            errno = EIO;
            return -1;
        }
        return file_->fstat(st);
    }
    // fstat is left out of the sum, so asking for the size does not count as touching the file.
    int touched() const { return reads + writes + truncates; }
};

std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

// Reads through a descriptor of its own, past the adaptor, until read returns 0 or fails. A file
// that cannot be opened gives an empty string.
std::string file_content(const std::string& path) {
    std::string s;
    int fd = ::open(path.c_str(), O_RDONLY);
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) s.append(buf, n);
    ::close(fd);
    return s;
}

void write_file(const std::string& path, const std::string& data) {
    // O_TRUNC lets a test reuse the same path for case after case with no bytes left from the one
    // before.
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    ::close(fd);
}

class Aligned : public ::testing::Test {
protected:
    // Declaration order matters: the runtime is up before the other members and goes down after
    // them, and path is built from dir.
    RuntimeScope runtime{32};
    TempDir dir;
    std::string path = dir / "f";
    // A fixed seed gives the same bytes and the same choices in each run.
    std::mt19937 rng{7};

    // An adaptor over a buffered psync file holding `data`, with a probe between them.
    std::unique_ptr<IFile> adaptor(const std::string& data, Probe** probe, bool align_memory = false,
                                   IOAlloc* alloc = nullptr) {
        // The data has to be written first, since the open below does not create the file.
        write_file(path, data);
        *probe = new Probe(open_localfile_adaptor(path.c_str(), O_RDWR, 0, keltan::fs::ioengine_psync));
        // The pointer in *probe is valid only as long as the returned adaptor lives.
        return std::unique_ptr<IFile>(keltan::fs::new_aligned_file_adaptor(*probe, A, align_memory, true, alloc));
    }
};

TEST_F(Aligned, FactoriesRefuseANullFileAndAlignmentsThatAreNoPowerOfTwo) {
    errno = 0;
    // A null file gives null but leaves errno alone, unlike a bad alignment, which sets EINVAL.
    EXPECT_EQ(keltan::fs::new_aligned_file_adaptor(nullptr, A, false, false, nullptr), nullptr);
    EXPECT_EQ(errno, 0);
    std::unique_ptr<IFile> file(open_localfile_adaptor(path.c_str(), O_CREAT | O_RDWR, 0644, 0));
    std::unique_ptr<IFileSystem> fs(new_localfs_adaptor(nullptr, 0));
    // Zero has to be refused along with the values that are not powers of two. The adaptors do not
    // take ownership here, so one file and one file system serve the whole loop.
    for (unsigned alignment : {0u, 3u, 4095u, 4097u}) {
        // Cleared before each call, so that an EINVAL left by the previous one cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(keltan::fs::new_aligned_file_adaptor(file.get(), alignment, false, false, nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL) << alignment;
        errno = 0;
        EXPECT_EQ(keltan::fs::new_aligned_fs_adaptor(fs.get(), alignment, false, false, nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL) << alignment;
    }
    // 1 is a power of two as well and is accepted.
    for (unsigned alignment : {1u, 512u, 4096u}) {
        std::unique_ptr<IFile> ok(keltan::fs::new_aligned_file_adaptor(file.get(), alignment, false, false, nullptr));
        EXPECT_NE(ok, nullptr) << alignment;
    }
}

TEST_F(Aligned, ReadsAtTheEdgesOfTheFile) {
    const std::string data = random_bytes(rng, 2 * A + 100);  // ends 100 bytes into block 2
    // The file is 8292 bytes long, so 1000 bytes from 8242 give 50, and a read at 8292 gives 0.
    // Beyond the end the offset decides: 8392 is no multiple of the block size and gives -1, while
    // 16384 is one and gives 0.
    struct Case {
        const char* what;
        off_t offset;
        size_t count;
        ssize_t result;  // bytes, or -1
    } cases[] = {
        {"zero length", 10, 0, 0},
        {"aligned", off_t(A), A, ssize_t(A)},
        {"inside one block", 5, 100, 100},
        {"across blocks", off_t(A) - 10, 30, 30},
        {"past the end", off_t(2 * A), 1000, 100},
        {"unaligned, running past the end", off_t(2 * A + 50), 1000, 50},
        {"starting exactly at the end", off_t(2 * A + 100), 10, 0},
        {"unaligned, beyond the end", off_t(2 * A + 200), 10, -1},
        {"unaligned, a block beyond the end", off_t(4 * A + 1), 10, -1},
        {"block multiple beyond the end", off_t(4 * A), 10, 0},
    };
    Probe* probe;
    auto f = adaptor(data, &probe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string buf(c.count, '\0');
        int reads = probe->reads;
        EXPECT_EQ(f->pread(buf.data(), c.count, c.offset), c.result);
        // substr throws when the offset lies beyond the data, so bytes are compared only where
        // some were returned.
        if (c.result > 0) {
            EXPECT_EQ(buf.substr(0, c.result), data.substr(c.offset, c.result));
        }
        // A read that spans several blocks still reaches the file as one request, and a read of
        // zero bytes does not reach it at all.
        EXPECT_EQ(probe->reads - reads, c.count ? 1 : 0);
        // The vector form gives the same, split over three entries.
        std::string v(c.count, '\0');
        // A count of 100 is cut at 33 and 66, giving pieces of 33, 33 and 34 bytes. With a count
        // of 0 all three entries are empty.
        size_t cut1 = c.count / 3, cut2 = 2 * c.count / 3;
        struct iovec iov[3] = {{v.data(), cut1}, {v.data() + cut1, cut2 - cut1}, {v.data() + cut2, c.count - cut2}};
        EXPECT_EQ(f->preadv(iov, 3, c.offset), c.result);
        if (c.result > 0) {
            EXPECT_EQ(v.substr(0, c.result), data.substr(c.offset, c.result));
        }
    }
}

TEST_F(Aligned, UnalignedWritesPatchTheirBlocksAndKeepTheFileSize) {
    // A first block that the write enters midway costs one read, even beyond the end of the file.
    // The last block costs another only if it is a different block and the file has bytes after
    // the write's end there. With 8692 bytes, a write from 4106 to 8202 must keep bytes 8202 to
    // 8691 and reads twice; one that ends at 8692 has nothing to keep there and reads once.
    struct Case {
        const char* what;
        size_t size;  // of the file before
        off_t offset;
        size_t count;
        int reads;  // of partial blocks
    } cases[] = {
        {"inside one block of the file", 3 * A, off_t(A) + 10, 100, 1},
        {"ending inside the file", 3 * A, off_t(A) + 10, A, 2},
        {"ending inside the last partial block", 2 * A + 500, off_t(A) + 10, A, 2},
        {"ending at the file's end", 2 * A + 500, off_t(A) + 10, A + 490, 1},
        {"beyond the end, gap in its first block", 100, off_t(A) + 300, 200, 1},
        {"beyond the end, far", 100, off_t(5 * A) + 7, 3 * A, 1},
        {"aligned start, unaligned end inside the file", 3 * A, off_t(A), 100, 1},
        {"aligned start, unaligned end past the file", 100, 0, 300, 0},
        {"growing the file from inside its last block", 2 * A + 500, off_t(2 * A) + 100, A, 1},
        {"whole blocks", 3 * A, off_t(A), A, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string model = random_bytes(rng, c.size);
        Probe* probe;
        auto f = adaptor(model, &probe);
        std::string data = random_bytes(rng, c.count);
        EXPECT_EQ(f->pwrite(data.data(), c.count, c.offset), ssize_t(c.count));
        EXPECT_EQ(probe->reads, c.reads);
        // The patched edges and the whole blocks between them go out in a single write.
        EXPECT_EQ(probe->writes, 1);
        // A gap between the old end and the write reads as zeros. With a size of 100 and 200 bytes
        // written at 4396, the model grows to 4596. The comparison below covers the length too, so
        // padding left over from a whole-block write would fail it.
        if (model.size() < c.offset + c.count) model.resize(c.offset + c.count, '\0');
        model.replace(c.offset, c.count, data);
        f.reset();
        EXPECT_EQ(file_content(path), model);
    }
}

TEST_F(Aligned, AlignMemoryBouncesAnAlignedRequestFromAnUnalignedBuffer) {
    std::string data = random_bytes(rng, 4 * A);
    Probe* probe;
    auto f = adaptor(data, &probe, true);
    // The extra byte leaves room for 2 * A bytes starting at buf + 1, an address that is not
    // block-aligned.
    AlignedBuffer buf = aligned_buffer(2 * A + 1);
    ASSERT_EQ(f->pread(buf.get(), A, off_t(A)), ssize_t(A));
    EXPECT_EQ(probe->last_buf, buf.get());  // straight through
    // Offset and length are whole blocks, so the buffer's address is the only reason for a bounce.
    ASSERT_EQ(f->pread(buf.get() + 1, 2 * A, off_t(A)), ssize_t(2 * A));
    EXPECT_NE(probe->last_buf, buf.get() + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(probe->last_buf) % A, 0u);
    EXPECT_EQ(std::string(buf.get() + 1, 2 * A), data.substr(A, 2 * A));

    std::string patch = random_bytes(rng, A);
    memcpy(buf.get() + 1, patch.data(), A);
    ASSERT_EQ(f->pwrite(buf.get() + 1, A, 0), ssize_t(A));
    EXPECT_NE(probe->last_buf, buf.get() + 1);
    struct iovec iov = {buf.get() + 1, A};
    ASSERT_EQ(f->pwritev(&iov, 1, off_t(3 * A)), ssize_t(A));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(probe->last_buf) % A, 0u);
    f.reset();
    // Both writes carried the same patch: the scalar one into block 0, the vector one into block
    // 3.
    data.replace(0, A, patch);
    data.replace(3 * A, A, patch);
    EXPECT_EQ(file_content(path), data);
}

TEST_F(Aligned, FailuresLeaveTheFileAsItWas) {
    const std::string data = random_bytes(rng, 2 * A);
    {
        // No size, no write: a guessed size could cut the file.
        Probe* probe;
        auto f = adaptor(data, &probe);
        // Set only after the adaptor exists, so the failure hits the writes and not the setup.
        probe->fail_fstat = true;
        EXPECT_EQ(f->pwrite("x", 1, 10), -1);
        EXPECT_EQ(errno, EIO);
        struct iovec iov = {(void*)"xy", 2};
        EXPECT_EQ(f->pwritev(&iov, 1, 10), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(probe->touched(), 0);
    }
    EXPECT_EQ(file_content(path), data);
    {
        // An allocator that refuses each request with ENOMEM. It is declared before the adaptor
        // that uses it and therefore outlives it.
        IOAlloc none;
        none.allocate = {nullptr, [](void*, IOAlloc::RangeSize, void** ptr) -> int {
                             *ptr = nullptr;
                             errno = ENOMEM;
                             return -1;
                         }};
        Probe* probe;
        auto f = adaptor(data, &probe, false, &none);
        char buf[10];
        struct iovec iov = {buf, sizeof(buf)};
        // The log is expected on standard output, so it is captured around the four failing calls.
        testing::internal::CaptureStdout();
        // Ten bytes at offset 1 are not a whole block, so each of the four calls needs a bounce
        // buffer.
        EXPECT_EQ(f->pread(buf, 10, 1), -1);
        EXPECT_EQ(f->pwrite(buf, 10, 1), -1);
        EXPECT_EQ(f->preadv(&iov, 1, 1), -1);
        EXPECT_EQ(f->pwritev(&iov, 1, 1), -1);
        EXPECT_EQ(errno, ENOMEM);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("Failed to allocate memory"), std::string::npos);
        // The newline in the pattern keeps this search from matching the longer message checked
        // above.
        EXPECT_NE(log.find("Failed to allocate\n"), std::string::npos);
        EXPECT_EQ(probe->touched(), 0);
        // Aligned requests need no bounce buffer.
        AlignedBuffer block = aligned_buffer(A);
        EXPECT_EQ(f->pread(block.get(), A, 0), ssize_t(A));
    }
    EXPECT_EQ(file_content(path), data);
}

TEST_F(Aligned, ManyEntriesAndZeroLengthsReachNothingButTheirBytes) {
    std::string data = random_bytes(rng, 3 * A);
    Probe* probe;
    auto f = adaptor(data, &probe);
    // A length of zero succeeds at once, even with a null buffer and an offset that is not
    // aligned.
    EXPECT_EQ(f->pread(nullptr, 0, 5), 0);
    EXPECT_EQ(f->pwrite(nullptr, 0, 5), 0);
    EXPECT_EQ(f->preadv(nullptr, 0, 5), 0);
    EXPECT_EQ(probe->touched(), 0);

    std::string in(40 * 100, '\0');
    std::vector<struct iovec> iov(40);
    for (int i = 0; i < 40; ++i) iov[i] = {in.data() + 100 * i, 100};
    // Forty entries of 100 bytes take bytes 33 to 4032, all inside block 0, so one block is spread
    // over many small pieces.
    EXPECT_EQ(f->preadv(iov.data(), 40, 33), 4000);
    EXPECT_EQ(in, data.substr(33, 4000));

    std::string out = random_bytes(rng, 4000);
    for (int i = 0; i < 40; ++i) iov[i] = {out.data() + 100 * i, 100};
    // The same forty entries now gather bytes 77 to 4076; the bytes of block 0 on either side must
    // survive.
    EXPECT_EQ(f->pwritev(iov.data(), 40, 77), 4000);
    f.reset();
    data.replace(77, 4000, out);
    EXPECT_EQ(file_content(path), data);
}

TEST_F(Aligned, FileSystemAdaptorWrapsOpenedFilesButNotCreatedOnes) {
    write_file(path, "hello");
    std::unique_ptr<IFileSystem> fs(
        keltan::fs::new_aligned_fs_adaptor(new_localfs_adaptor(nullptr, 0), A, true, true, nullptr));
    ASSERT_NE(fs, nullptr);
    // Opening without a mode and opening with one, as further down, are separate calls, and both
    // must return a wrapped file.
    std::unique_ptr<IFile> opened(fs->open(path.c_str(), O_RDWR));
    EXPECT_NE(dynamic_cast<AlignedFileAdaptor*>(opened.get()), nullptr);
    char buf[3];
    // Three bytes at offset 1 are no whole block, so this read works only if the adaptor rounds it
    // out to one.
    EXPECT_EQ(opened->pread(buf, 3, 1), 3);
    EXPECT_EQ(std::string(buf, 3), "ell");
    std::unique_ptr<IFile> with_mode(fs->open((dir / "g").c_str(), O_CREAT | O_RDWR, 0600));
    EXPECT_NE(dynamic_cast<AlignedFileAdaptor*>(with_mode.get()), nullptr);
    // creat hands back the file of the underlying file system without the adaptor around it.
    std::unique_ptr<IFile> created(fs->creat((dir / "h").c_str(), 0644));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(dynamic_cast<AlignedFileAdaptor*>(created.get()), nullptr);
    errno = 0;
    // A failed open must come back as null with its errno intact, not as an adaptor around
    // nothing.
    EXPECT_EQ(fs->open((dir / "missing").c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
    struct stat st;
    EXPECT_EQ(fs->stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
}

// A random sequence of reads and writes, unaligned and aligned, scalar and
// vector, across the end of the file, through the adaptor over a file opened
// with O_DIRECT, against the same sequence on a plain string.
class AlignedModel : public Aligned, public ::testing::WithParamInterface<int> {};

TEST_P(AlignedModel, MatchesAPlainCopyByteForByte) {
    if (!direct_io_supported(dir.path())) GTEST_SKIP() << "no O_DIRECT on the file system of " << dir.path();
    const int engine = GetParam();
    std::unique_ptr<IFileSystem> fs(keltan::fs::new_aligned_fs_adaptor(new_localfs_adaptor(nullptr, engine), A,
                                                                      true, true, nullptr));
    // psync opens without O_DIRECT unless asked; libaio always adds it.
    std::unique_ptr<IFile> f(fs->open(path.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0644));
    ASSERT_NE(f, nullptr);
    // Starts empty, like the file that the open above creates.
    std::string model;
    // The largest request is 8192 bytes at a shift of at most 100, so 16384 bytes hold it.
    AlignedBuffer buf = aligned_buffer(4 * A);
    // About a third of the draws are block multiples, which plain random numbers would rarely hit.
    // For a limit of 6 * A these are the seven values from 0 to 24576; the other draws are
    // anything from 0 to the limit.
    auto pick = [&](size_t limit) { return rng() % 3 == 0 ? (rng() % (limit / A + 1)) * A : rng() % (limit + 1); };
    for (int step = 0; step < 400; ++step) {
        off_t offset = pick(6 * A);
        size_t count = pick(2 * A);
        // Half of the steps use an aligned buffer, the others one shifted by 1 to 100 bytes.
        char* p = buf.get() + (rng() % 2 ? 0 : 1 + rng() % 100);
        int pieces = 1 + rng() % 3;
        bool vector = rng() % 2;
        struct iovec iov[3];
        size_t at = 0;
        for (int i = 0; i < pieces; ++i) {
            // Each piece takes half of what is left and the last takes the rest: 100 bytes in
            // three pieces become 50, 25 and 25. Small counts give empty pieces.
            size_t len = i + 1 == pieces ? count - at : (count - at) / 2;
            iov[i] = {p + at, len};
            at += len;
        }
        SCOPED_TRACE(testing::Message() << "step " << step << " offset " << offset << " count " << count
                                        << (vector ? " vector" : " scalar"));
        if (rng() % 2) {
            std::string data = random_bytes(rng, count);
            memcpy(p, data.data(), count);
            ssize_t ret = vector ? f->pwritev(iov, pieces, offset) : f->pwrite(p, count, offset);
            ASSERT_EQ(ret, ssize_t(count));
            // A write of zero bytes must not grow the file, even when its offset lies beyond the
            // end.
            if (count) {
                if (model.size() < offset + count) model.resize(offset + count, '\0');
                model.replace(offset, count, data);
            }
        } else {
            // Cleared so that bytes left by an earlier step cannot pass for data that was read.
            memset(p, 0, count);
            // With a model of 5000 bytes, a read at 6000 expects -1, one at 8192 expects 0, and
            // 300 bytes at 4900 expect 100. A count of zero overrides all of these.
            ssize_t expected = off_t(model.size()) < offset && offset % A ? -1
                               : off_t(model.size()) <= offset         ? 0
                                                                        : std::min(count, model.size() - offset);
            if (count == 0) expected = 0;
            ssize_t ret = vector ? f->preadv(iov, pieces, offset) : f->pread(p, count, offset);
            ASSERT_EQ(ret, expected);
            if (ret > 0) {
                ASSERT_EQ(std::string(p, ret), model.substr(offset, ret));
            }
        }
        // The size is checked after each step, so a file left rounded up to a whole block is
        // caught where it happens.
        struct stat st;
        ASSERT_EQ(f->fstat(&st), 0);
        ASSERT_EQ(size_t(st.st_size), model.size());
    }
    f.reset();
    EXPECT_EQ(file_content(path), model);
}

// The last argument names the runs psync and libaio, where GoogleTest would otherwise number them.
INSTANTIATE_TEST_SUITE_P(Engines, AlignedModel,
                         ::testing::Values(keltan::fs::ioengine_psync, keltan::fs::ioengine_libaio),
                         [](const auto& info) { return info.param == keltan::fs::ioengine_psync ? "psync" : "libaio"; });

}  // namespace
