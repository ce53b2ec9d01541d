// Files as programs expect them, through a real FUSE mount of a bucket on the
// emulator in each write mode: a file created and closed without a write
// stays (and a close says so when it cannot be stored), a renamed file reads
// back at once under its new name, and a file removed or replaced while open
// lives on for its descriptors and then leaves nothing, also when its
// directory is removed or the mount ends first; renamed back, it stays.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/call_errno.h"
#include "tests/support/file_bytes.h"
#include "tests/support/fuse_mount.h"
#include "tests/support/process_end.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::FaultRule;
using zelfs::testing::byte_pattern;
using zelfs::testing::err;
using zelfs::testing::FuseMount;
using zelfs::testing::pread_all;
using zelfs::testing::read_whole_file;
using zelfs::testing::run_shell;
using zelfs::testing::shell_quoted;
using zelfs::testing::wait_until;
using zelfs::testing::write_whole_file;

enum class Mode { Streaming, RandomWrite, Appendable };

std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
    switch (info.param) {
        case Mode::Streaming:
            return "Streaming";
        case Mode::RandomWrite:
            return "RandomWrite";
        case Mode::Appendable:
            return "Appendable";
    }
    return "";
}

class FileLifeMountTest : public testing::ZelsimFsTest, public ::testing::WithParamInterface<Mode> {
protected:
    TreeFs& make() {
        ZelFsOptions o;
        o.upload_buffer_size = 2 << 20;  // files of a few MiB go up in parts
        o.upload_concurrency = 8;
        if (GetParam() == Mode::RandomWrite) {
            o.temp_dir = staging.path();
            o.temp_dir_free_bytes = 0;
        }
        o.enable_appendable_object = GetParam() == Mode::Appendable;
        return make_fs(o);
    }
    // Requests that store an object under exactly this key (puts, copies,
    // appends, completions) after the first `from`.
    size_t stores_of(size_t from, const std::string& key) {
        size_t n = 0;
        for (const auto& r : requests_after(from)) {
            const bool query = r.key.size() > key.size() && r.key[key.size()] == '?';
            if (r.key.rfind(key, 0) != 0 || (r.key.size() != key.size() && !query)) continue;
            if (r.method == "PUT" && r.key.find("partNumber=") == std::string::npos) ++n;
            if (r.method == "POST" && (r.key.find("append") != std::string::npos ||
                                       r.key.find("uploadId") != std::string::npos)) {
                ++n;
            }
        }
        return n;
    }

    TempDir staging;
    TempDir local;
};

TEST_P(FileLifeMountTest, AFileCreatedAndClosedWithoutAWriteStays) {
    TreeFs& fs = make();
    {
        FuseMount mnt(&fs);
        ASSERT_TRUE(mnt.ok());
        const int kinds[] = {O_CREAT | O_RDONLY, O_CREAT | O_WRONLY, O_CREAT | O_EXCL | O_RDWR};
        for (size_t i = 0; i < std::size(kinds); ++i) {
            const std::string name = "f" + std::to_string(i);
            SCOPED_TRACE(name);
            const size_t mark = request_mark();
            const int fd = ::open(mnt.path(name).c_str(), kinds[i], 0644);
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_EQ(stores_of(mark, name), 0u) << "the create itself sends nothing";
            ASSERT_EQ(::close(fd), 0);
            // The kernel sends the release after close has returned.
            EXPECT_TRUE(wait_until([&] { return exists(name); }));
            EXPECT_EQ(get(name), "");
            EXPECT_EQ(stores_of(mark, name), 1u) << "stored once";
        }
        // A lock-file idiom: created read-only, held while another descriptor
        // comes and goes, then moved.
        const int lock = ::open(mnt.path("lock").c_str(), O_CREAT | O_RDONLY, 0644);
        ASSERT_GE(lock, 0) << strerror(errno);
        EXPECT_EQ(read_whole_file(mnt.path("lock")), "");
        struct stat st {};
        ASSERT_EQ(err(::fstat(lock, &st)), 0);
        EXPECT_EQ(st.st_size, 0);
        ASSERT_EQ(::close(lock), 0);
        EXPECT_TRUE(wait_until([&] { return exists("lock"); }));
        ASSERT_EQ(run_shell("mv " + shell_quoted(mnt.path("lock")) + " " + shell_quoted(mnt.path("moved"))), 0);
        EXPECT_EQ(get("moved"), "");
    }
    // Another mount finds them all.
    TreeFs& again = make();
    FuseMount mnt(&again);
    ASSERT_TRUE(mnt.ok());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mnt.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "moved"}));
}

TEST_P(FileLifeMountTest, ARenamedFileReadsBackAtOnce) {
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    // Larger than an upload buffer: stored in parts, its ETag is not the
    // one a copy inside the store gives it.
    const std::string big = byte_pattern((5 << 20) + 123, 1);
    ASSERT_TRUE(write_whole_file(local / "big", big));
    const std::string cp = "cp " + shell_quoted(local / "big") + " ";
    // The temporary-file-then-rename pattern of rsync and editors.
    ASSERT_EQ(run_shell(cp + shell_quoted(mnt.path(".t")) + " && mv " + shell_quoted(mnt.path(".t")) + " " +
                        shell_quoted(mnt.path("f"))),
              0);
    EXPECT_TRUE(read_whole_file(mnt.path("f"), O_DIRECT) == big);
    EXPECT_EQ(run_shell("cmp " + shell_quoted(local / "big") + " " + shell_quoted(mnt.path("f"))), 0);

    // A directory moves with a file below it that was read before.
    ASSERT_EQ(run_shell("mkdir " + shell_quoted(mnt.path("d")) + " && " + cp + shell_quoted(mnt.path("d/g"))), 0);
    EXPECT_TRUE(read_whole_file(mnt.path("d/g"), O_DIRECT) == big);
    ASSERT_EQ(run_shell("mv " + shell_quoted(mnt.path("d")) + " " + shell_quoted(mnt.path("e"))), 0);
    EXPECT_TRUE(read_whole_file(mnt.path("e/g"), O_DIRECT) == big);

    // A descriptor open across the rename reads the moved file, not what
    // takes the old name next.
    const int fd = ::open(mnt.path("f").c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(run_shell("mv " + shell_quoted(mnt.path("f")) + " " + shell_quoted(mnt.path("h"))), 0);
    ASSERT_TRUE(write_whole_file(mnt.path("f"), "other"));
    EXPECT_TRUE(pread_all(fd) == big);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_TRUE(read_whole_file(mnt.path("h"), O_DIRECT) == big);
}

TEST_P(FileLifeMountTest, AFileRemovedWhileOpenLivesOnUntilItsLastClose) {
    const std::string old_bytes = byte_pattern((3 << 20) + 5, 2);
    put("u", old_bytes);
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const int r = ::open(mnt.path("u").c_str(), O_RDONLY | O_DIRECT);
    const int w = ::open(mnt.path("u").c_str(), O_WRONLY | O_APPEND);
    // A new file whose upload is under way when it goes.
    const int n = ::open(mnt.path("v").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(r, 0) << strerror(errno);
    ASSERT_GE(w, 0) << strerror(errno);
    ASSERT_GE(n, 0) << strerror(errno);
    const std::string more = byte_pattern(5 << 20, 3);
    ASSERT_EQ(::write(n, more.data(), more.size()), ssize_t(more.size())) << strerror(errno);

    const size_t mark = request_mark();
    ASSERT_EQ(err(::unlink(mnt.path("u").c_str())), 0);
    ASSERT_EQ(err(::unlink(mnt.path("v").c_str())), 0);
    // The names are gone at once and may be taken again.
    struct stat st {};
    EXPECT_EQ(err(::stat(mnt.path("u").c_str(), &st)), ENOENT);
    EXPECT_EQ(err(::stat(mnt.path("v").c_str(), &st)), ENOENT);
    EXPECT_FALSE(exists("u"));
    EXPECT_FALSE(exists("v"));
    ASSERT_TRUE(write_whole_file(mnt.path("u"), "new"));

    // The descriptors go on with the bytes the object held, on files that
    // no name links to any more; the name's new file has its one link.
    ASSERT_EQ(err(::fstat(r, &st)), 0);
    EXPECT_EQ(st.st_size, off_t(old_bytes.size()));
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_TRUE(pread_all(r) == old_bytes);
    ASSERT_EQ(err(::fstat(n, &st)), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    ASSERT_EQ(err(::stat(mnt.path("u").c_str(), &st)), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    // Writes are taken.
    EXPECT_EQ(::write(w, "tail", 4), 4) << strerror(errno);
    EXPECT_EQ(::write(n, more.data(), 1 << 20), 1 << 20) << strerror(errno);
    EXPECT_EQ(::fsync(n), 0) << strerror(errno);
    EXPECT_EQ(::close(w), 0);
    EXPECT_EQ(::close(n), 0);
    // Random-write mode keeps them until the last close; the other modes
    // drop them, and what v's writer held, without storing anything.
    if (GetParam() != Mode::RandomWrite) {
        EXPECT_TRUE(pread_all(r) == old_bytes);
        for (const auto& word : request_words(mark)) EXPECT_NE(word, "COMPLETE");
        EXPECT_EQ(stores_of(mark, "v"), 0u);
    }
    EXPECT_EQ(::close(r), 0);

    // Nothing of either file stays, and the old name holds only the new file.
    EXPECT_TRUE(wait_until([&] { return bucket_keys() == std::vector<std::string>{"u"}; }))
        << ::testing::PrintToString(bucket_keys());
    EXPECT_EQ(get("u"), "new");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mnt.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"u"});
}

// The one entry of the mount's directory `dir` whose name begins with
// .fuse_hidden, or "" when there is not exactly one.
std::string hidden_entry(const std::string& dir) {
    std::string found;
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.starts_with(".fuse_hidden")) {
            found = name;
            ++n;
        }
    }
    return n == 1 ? found : "";
}

// A removed file whose hidden entry is renamed back to a visible name is an
// ordinary file again: its last close keeps it.
TEST_P(FileLifeMountTest, AHiddenFileRenamedBackIsKept) {
    const std::string bytes = byte_pattern((1 << 20) + 7, 4);
    put("keep.txt", bytes);
    {
        TreeFs& fs = make();
        FuseMount mnt(&fs);
        ASSERT_TRUE(mnt.ok());
        const int fd = ::open(mnt.path("keep.txt").c_str(), O_RDONLY | O_DIRECT);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(err(::unlink(mnt.path("keep.txt").c_str())), 0);
        const std::string hidden = hidden_entry(mnt.path());
        ASSERT_NE(hidden, "");
        ASSERT_EQ(err(::rename(mnt.path(hidden).c_str(), mnt.path("recovered.txt").c_str())), 0);
        // Linked again by its new name.
        struct stat st {};
        ASSERT_EQ(err(::fstat(fd, &st)), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_TRUE(pread_all(fd) == bytes);
        EXPECT_EQ(::close(fd), 0);
        EXPECT_TRUE(read_whole_file(mnt.path("recovered.txt"), O_DIRECT) == bytes);
    }
    // The mount's end has taken the release of the close.
    EXPECT_EQ(bucket_keys(), std::vector<std::string>{"recovered.txt"});
    EXPECT_TRUE(get("recovered.txt") == bytes);
}

// The write-a-temporary-file-then-rename pattern over a file that is open:
// its descriptors go on with the bytes they had, the name shows the new
// file, and nothing of the old one stays after its last close.
TEST_P(FileLifeMountTest, ReplacingAnOpenFileLeavesItsDescriptorsOnTheOldBytes) {
    const std::string old_bytes = byte_pattern((1 << 20) + 3, 5), new_bytes = byte_pattern((2 << 20) + 9, 6);
    put("a.txt", old_bytes);
    put("b.txt", new_bytes);
    {
        TreeFs& fs = make();
        FuseMount mnt(&fs);
        ASSERT_TRUE(mnt.ok());
        const int fd = ::open(mnt.path("a.txt").c_str(), O_RDONLY | O_DIRECT);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(err(::rename(mnt.path("b.txt").c_str(), mnt.path("a.txt").c_str())), 0);
        struct stat st {};
        ASSERT_EQ(err(::fstat(fd, &st)), 0);
        EXPECT_EQ(st.st_size, off_t(old_bytes.size()));
        EXPECT_EQ(st.st_nlink, 0u) << "the replaced file keeps no link";
        EXPECT_TRUE(pread_all(fd) == old_bytes);
        EXPECT_TRUE(read_whole_file(mnt.path("a.txt"), O_DIRECT) == new_bytes);
        EXPECT_EQ(::close(fd), 0);
    }
    EXPECT_EQ(bucket_keys(), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(get("a.txt") == new_bytes);
}

// A replacement of an open file that fails, at whichever step, leaves both
// names as they were: the open file keeps its name and bytes, its
// descriptors go on, and its last close deletes nothing. What a writer held
// is kept too.
TEST_P(FileLifeMountTest, AFailedReplacementOfAnOpenFileLeavesBothNames) {
    const std::string old_bytes = byte_pattern((1 << 20) + 3, 9), new_bytes = byte_pattern(70000, 10);
    const struct Case {
        const char* name;
        std::optional<FaultRule> fault;  // switched on before the rename
        bool source_gone;                // another client removed the source first
        bool writer;                     // the open file is being rewritten, not read
        int errno_wanted;
    } cases[] = {
        {"copy refused", FaultRule("error").method("PUT").key_prefix("open.txt").number("status", 500), false,
         false, EIO},
        {"copy refused beside a writer",
         FaultRule("error").method("PUT").key_prefix("open.txt").number("status", 500), false, true, EIO},
        {"source removed by another client", std::nullopt, true, false, ENOENT},
        {"source not deleted",
         FaultRule("error").method("DELETE").key_prefix("new.txt").number("status", 500), false, false, EIO},
    };
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("open.txt", old_bytes);
        put("new.txt", new_bytes);
        const std::string written = c.writer ? byte_pattern(50000, 11) : old_bytes;
        const int fd = ::open(mnt.path("open.txt").c_str(), c.writer ? O_WRONLY | O_TRUNC : O_RDONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        if (c.writer) {
            ASSERT_EQ(::write(fd, written.data(), written.size()), ssize_t(written.size()));
        }
        struct stat st {};
        ASSERT_EQ(err(::stat(mnt.path("new.txt").c_str(), &st)), 0);
        if (c.source_gone) {
            ASSERT_TRUE(remove("new.txt"));
        }
        if (c.fault) {
            ASSERT_EQ(zelsim->add_fault(*c.fault), 200);
        }
        EXPECT_EQ(err(::rename(mnt.path("new.txt").c_str(), mnt.path("open.txt").c_str())), c.errno_wanted);
        ASSERT_EQ(zelsim->clear_faults(), 200);
        if (!c.writer) {
            EXPECT_TRUE(pread_all(fd) == old_bytes);
        }
        EXPECT_EQ(::close(fd), 0);
        const std::vector<std::string> kept = c.source_gone ? std::vector<std::string>{"open.txt"}
                                                            : std::vector<std::string>{"new.txt", "open.txt"};
        EXPECT_TRUE(wait_until([&] { return bucket_keys() == kept; }))
            << ::testing::PrintToString(bucket_keys());
        EXPECT_TRUE(get("open.txt") == written);
        EXPECT_TRUE(read_whole_file(mnt.path("open.txt")) == written);
        if (!c.source_gone) {
            EXPECT_TRUE(get("new.txt") == new_bytes);
        }
        for (const std::string& key : bucket_keys()) ASSERT_TRUE(remove(key));
    }
}

// Hidden objects left by an earlier mount (killed before their last close)
// under the names this file would get if names restarted with each mount do
// not stand in the way of removing it, and are left alone.
TEST_P(FileLifeMountTest, HiddenObjectsOfAnEarlierMountDoNotBlockARemoval) {
    put("f", "bytes");
    std::vector<std::string> leftovers;
    {
        TreeFs& fs = make();
        FuseMount mnt(&fs);
        ASSERT_TRUE(mnt.ok());
        const int fd = ::open(mnt.path("f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        const uint64_t ino = nodeid(kMountPointNodeId, "f");
        for (uint32_t n = 0; n < 16; ++n) {
            char name[48];
            snprintf(name, sizeof(name), ".fuse_hidden%08x%08x%08x", uint32_t(ino >> 32), uint32_t(ino), n);
            put(name, "left by an earlier mount");
            leftovers.push_back(name);
        }
        EXPECT_EQ(err(::unlink(mnt.path("f").c_str())), 0);
        struct stat st {};
        EXPECT_EQ(err(::stat(mnt.path("f").c_str(), &st)), ENOENT);
        EXPECT_EQ(::close(fd), 0);
    }
    EXPECT_EQ(bucket_keys(), leftovers);
}

// The mount ends while files are open (the kernel aborts the connection, as
// after a lazy unmount): a removed file's hidden object goes with the mount,
// and so does the upload under way of a file being written. An appendable
// file keeps what it appended so far, as it would at any moment.
TEST_P(FileLifeMountTest, FilesStillOpenAtTheMountsEndLeaveNothingBehind) {
    put("gone", "removed while open");
    TreeFs& fs = make();
    int removed, written;
    {
        FuseMount mnt(&fs);
        ASSERT_TRUE(mnt.ok());
        removed = ::open(mnt.path("gone").c_str(), O_RDONLY);
        ASSERT_GE(removed, 0) << strerror(errno);
        ASSERT_EQ(err(::unlink(mnt.path("gone").c_str())), 0);
        written = ::open(mnt.path("w").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(written, 0) << strerror(errno);
        // Two upload buffers and a byte: parts are on their way.
        const std::string data = byte_pattern((4 << 20) + 1, 8);
        ASSERT_EQ(::write(written, data.data(), data.size()), ssize_t(data.size())) << strerror(errno);
    }
    const size_t mark = request_mark();
    make();  // the first file system ends
    const std::vector<std::string> words = request_words(mark);
    if (GetParam() == Mode::Streaming) {
        EXPECT_EQ(std::count(words.begin(), words.end(), "ABORT"), 1) << ::testing::PrintToString(words);
    }
    EXPECT_EQ(bucket_keys(), GetParam() == Mode::Appendable ? std::vector<std::string>{"w"}
                                                             : std::vector<std::string>{});
    ::close(removed);
    ::close(written);
}

// rmdir and rm -rf of directories whose removed files are still open: those
// files move aside and the directory goes, as on a local file system; a
// directory that holds anything else is still not empty. The descriptors
// read on, and nothing of the removed files stays after their last close.
TEST_P(FileLifeMountTest, ADirectoryWhoseRemovedFilesAreStillOpenCanBeRemoved) {
    const std::string bytes = byte_pattern((1 << 20) + 11, 7);
    put("d/f", bytes);
    put("e/f", "e");
    put("e/other", "stays");
    put("t/a/f", "t");
    put("t/b", "t");
    {
        TreeFs& fs = make();
        FuseMount mnt(&fs);
        ASSERT_TRUE(mnt.ok());
        const int d = ::open(mnt.path("d/f").c_str(), O_RDONLY | O_DIRECT);
        const int e = ::open(mnt.path("e/f").c_str(), O_RDONLY);
        const int t = ::open(mnt.path("t/a/f").c_str(), O_RDONLY);
        ASSERT_GE(d, 0) << strerror(errno);
        ASSERT_GE(e, 0) << strerror(errno);
        ASSERT_GE(t, 0) << strerror(errno);

        ASSERT_EQ(err(::unlink(mnt.path("d/f").c_str())), 0);
        EXPECT_EQ(err(::rmdir(mnt.path("d").c_str())), 0);
        struct stat st {};
        EXPECT_EQ(err(::stat(mnt.path("d").c_str(), &st)), ENOENT);
        EXPECT_TRUE(pread_all(d) == bytes);

        ASSERT_EQ(err(::unlink(mnt.path("e/f").c_str())), 0);
        EXPECT_EQ(err(::rmdir(mnt.path("e").c_str())), ENOTEMPTY);

        EXPECT_EQ(run_shell("rm -rf " + shell_quoted(mnt.path("t"))), 0);
        EXPECT_EQ(err(::stat(mnt.path("t").c_str(), &st)), ENOENT);

        EXPECT_EQ(::close(d), 0);
        EXPECT_EQ(::close(e), 0);
        EXPECT_EQ(::close(t), 0);
    }
    EXPECT_EQ(bucket_keys(), std::vector<std::string>{"e/other"});
}

// A file created read-only and closed at once is stored by the close, so a
// store that fails reaches the close; the name then does not stay shown.
TEST_P(FileLifeMountTest, AReadOnlyCreateWhoseStoreFailsFailsItsClose) {
    TreeFs& fs = make();
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    const int fd = ::open(mnt.path("ro").c_str(), O_CREAT | O_RDONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(zelsim->add_fault(
                  FaultRule("error").key_prefix("ro").count(100).number("status", 503).text("code", "SlowDown")),
              200);
    EXPECT_EQ(err(::close(fd)), EIO);
    zelsim->clear_faults();
    struct stat st {};
    EXPECT_EQ(err(::stat(mnt.path("ro").c_str(), &st)), ENOENT);
    EXPECT_FALSE(exists("ro"));
}

INSTANTIATE_TEST_SUITE_P(Modes, FileLifeMountTest,
                         ::testing::Values(Mode::Streaming, Mode::RandomWrite, Mode::Appendable), mode_name);

}  // namespace
}  // namespace ZelFileSystem
