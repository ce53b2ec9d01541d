// HDFS file streams over the stand-in SDK, in a child process: the open
// modes by flags, truncation in place, the stream operations and their
// failures, close being final, and empty-file creation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "store/hdfs_store.h"
#include "tests/support/hdfs_child_store.h"

namespace ZelFileSystem {
namespace {

namespace fs = std::filesystem;
using zelfs::testing::has_text;
using zelfs::testing::HdfsChildStore;
using zelfs::testing::morvasdk_live;

std::unique_ptr<RawObjHandle> open_stream(ZelHdfsStore& store, const std::string& path, int flags, unsigned mode,
                                          int* result) {
    RawObjHandle* raw = reinterpret_cast<RawObjHandle*>(1);
    *result = store.open_object(path, flags, mode, &raw);
    return std::unique_ptr<RawObjHandle>(raw);
}

TEST(HdfsStoreStreamTest, DISABLED_ChildOpenModes) {
    HdfsChildStore child;
    ASSERT_TRUE(child.store().initialised());
    // Each case starts from "hello" (or no file), writes `text` when given,
    // and ends with `after`; `emptied` says whether the file was truncated
    // in place before the open.
    const struct Case {
        const char* what;
        int flags;
        bool exists;
        const char* text;
        const char* after;
        bool emptied;
    } cases[] = {
        {"read", O_RDONLY, true, nullptr, "hello", false},
        {"read, truncate", O_RDONLY | O_TRUNC, true, nullptr, "", true},
        {"write keeps bytes and writes from 0", O_WRONLY, true, "HE", "HEllo", false},
        {"read-write", O_RDWR, true, "J", "Jello", false},
        {"write, truncate", O_WRONLY | O_TRUNC, true, "x", "x", true},
        {"create, truncate: the open mode truncates", O_WRONLY | O_CREAT | O_TRUNC, true, "x", "x", false},
        {"append", O_WRONLY | O_APPEND, true, "!", "hello!", false},
        {"append, truncate", O_RDWR | O_APPEND | O_TRUNC, true, "!", "!", true},
        {"append, create, truncate has no truncate bit", O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, true, "!",
         "hello!", false},
        {"truncate of a missing file goes on to create it", O_WRONLY | O_TRUNC, false, "new", "new", true},
        {"write creates a missing file", O_WRONLY, false, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(child.local("/f"));
        if (c.exists) child.write_file("/f", "hello");
        child.clear_calls();
        int r;
        auto stream = open_stream(child.store(), "/f", c.flags, 0644, &r);
        ASSERT_EQ(r, 0);
        ASSERT_TRUE(stream);
        EXPECT_EQ(child.calls("mrv_truncate"), c.emptied ? 1 : 0);
        if ((c.flags & O_ACCMODE) == O_RDONLY) {
            char buf[16] = {};
            EXPECT_EQ(stream->read(buf, sizeof(buf)), ssize_t(strlen(c.after)));
            EXPECT_EQ(std::string(buf), c.after);
            EXPECT_EQ(stream->write("z", 1), -EINVAL);  // the stand-in refuses writes on read streams
        } else if (c.text) {
            EXPECT_EQ(stream->write(c.text, strlen(c.text)), ssize_t(strlen(c.text)));
        }
        EXPECT_EQ(stream->close(), 0);
        EXPECT_EQ(child.read_file("/f"), c.after);
        EXPECT_EQ(child.calls("mrv_seek"), 0);
    }

    // Truncation in place keeps the file itself: its mode and identity.
    child.write_file("/kept", "data");
    chmod(child.local("/kept").c_str(), 0604);
    struct stat before;
    ASSERT_EQ(::stat(child.local("/kept").c_str(), &before), 0);
    int r;
    auto stream = open_stream(child.store(), "/kept", O_WRONLY | O_TRUNC, 0600, &r);
    ASSERT_EQ(r, 0);
    stream.reset();  // deleting an open stream closes it
    struct stat after;
    ASSERT_EQ(::stat(child.local("/kept").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0604u);
    EXPECT_EQ(after.st_size, 0);
    printf("live ctx %ld io %ld\n", morvasdk_live("ctx"), morvasdk_live("io"));
}

TEST(HdfsStoreStreamTest, DISABLED_ChildOpenFailures) {
    HdfsChildStore child;
    ASSERT_TRUE(child.store().initialised());
    child.write_file("/f", "hello");
    fs::create_directory(child.local("/dir"));
    int r;
    // A truncation that fails for any reason but absence stops the open and keeps the bytes.
    for (const auto& [code, result] : {std::pair{1007, -EIO}, std::pair{4108, -EACCES}}) {
        child.arm("fail mrv_truncate 1 " + std::to_string(code) + " - refused\n");
        child.clear_calls();
        auto stream = open_stream(child.store(), "/f", O_WRONLY | O_TRUNC, 0644, &r);
        EXPECT_EQ(r, result) << code;
        EXPECT_FALSE(stream);
        EXPECT_EQ(child.calls("mrv_open"), 0);
        EXPECT_EQ(child.read_file("/f"), "hello");
    }
    // Open failures: the SDK's code, an I/O error for a code that maps to
    // success or for no stream without a code; never a stream.
    const struct {
        const char* rule;
        const char* path;
        int result;
    } failures[] = {
        {"", "/dir", -EISDIR},
        {"fail mrv_open 1 3001 - gone\n", "/f", -ENOENT},
        {"fail mrv_open 1 4126 - odd\n", "/f", -EIO},
        {"fail mrv_open 1 0 - nothing\n", "/f", -EIO},
    };
    for (const auto& f : failures) {
        child.arm(f.rule);
        auto stream = open_stream(child.store(), f.path, O_RDONLY, 0644, &r);
        EXPECT_EQ(r, f.result) << f.rule;
        EXPECT_FALSE(stream) << f.rule;
    }
    child.arm("");

    // do_create_file: a missing file is made empty, an existing one keeps its bytes.
    EXPECT_EQ(child.store().do_create_file("/empty", 0640), 0);
    EXPECT_TRUE(fs::exists(child.local("/empty")));
    EXPECT_EQ(fs::file_size(child.local("/empty")), 0u);
    EXPECT_EQ(child.store().do_create_file("/f", 0640), 0);
    EXPECT_EQ(child.read_file("/f"), "hello");
    EXPECT_EQ(child.store().do_create_file("/dir", 0640), -EISDIR);
    child.arm("fail mrv_close 1 1003 - full\n");
    EXPECT_EQ(child.store().do_create_file("/g", 0640), -ENOSPC);
    child.arm("");
    printf("live ctx %ld io %ld\n", morvasdk_live("ctx"), morvasdk_live("io"));
}

TEST(HdfsStoreStreamTest, DISABLED_ChildStreamOperations) {
    HdfsChildStore child;
    ASSERT_TRUE(child.store().initialised());
    child.write_file("/f", "0123456789");
    int r;
    auto reader = open_stream(child.store(), "/f", O_RDONLY, 0644, &r);
    ASSERT_EQ(r, 0);
    char buf[16] = {};
    EXPECT_EQ(reader->get_length(), 10);
    EXPECT_EQ(reader->seek(4), 0);  // not the SDK's own answer
    EXPECT_EQ(reader->tell(), 4);
    EXPECT_EQ(reader->read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(reader->pread(buf, 4, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "1234");
    EXPECT_EQ(reader->tell(), 7);  // pread leaves the position alone
    EXPECT_EQ(reader->read(buf, sizeof(buf)), 3);
    EXPECT_EQ(reader->read(buf, sizeof(buf)), 0);  // end of file
    EXPECT_EQ(reader->seek(-1), -EINVAL);

    // A negative count without a failure code reads nothing; a write that
    // answers one failed, and says so.
    child.arm("count mrv_read 1 -5 -\ncount mrv_pread 1 -5 -\ncount mrv_write 1 -5 -\ncount mrv_write 1 2 -\n");
    EXPECT_EQ(reader->read(buf, 4), 0);
    EXPECT_EQ(reader->pread(buf, 4, 0), 0);
    auto writer = open_stream(child.store(), "/w", O_WRONLY | O_CREAT, 0644, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(writer->write("abcd", 4), -EIO);
    EXPECT_EQ(writer->write("abcd", 4), 2);  // short: the SDK's count
    EXPECT_EQ(writer->write("cd", 2), 2);
    EXPECT_EQ(writer->flush(), 0);
    EXPECT_EQ(child.read_file("/w"), "abcd");

    // Failures are the SDK's codes mapped; a code that maps to success owes
    // its result and answers an I/O error where there is one.
    child.arm("fail mrv_read 1 4126 -\nfail mrv_pread 1 1007 -\nfail mrv_tell 1 4126 -\n"
              "fail mrv_getFileLength 1 4108 -\nfail mrv_write 1 1003 -\nfail mrv_flush 1 1003 -\n"
              "fail mrv_seek 1 4000 -\nfail mrv_fallocate 1 1003 -\n");
    EXPECT_EQ(reader->read(buf, 4), -EIO);
    EXPECT_EQ(reader->pread(buf, 4, 0), -EIO);
    EXPECT_EQ(reader->tell(), -EIO);
    EXPECT_EQ(reader->get_length(), -EACCES);
    EXPECT_EQ(writer->write("e", 1), -ENOSPC);
    EXPECT_EQ(writer->flush(), -ENOSPC);
    EXPECT_EQ(writer->seek(0), -EOPNOTSUPP);
    EXPECT_EQ(writer->fallocate(4, 4), -ENOSPC);
    child.arm("");

    // fallocate works on the path and extends with zeros.
    EXPECT_EQ(writer->fallocate(4, 4), 0);
    EXPECT_EQ(fs::file_size(child.local("/w")), 8u);
    // Renamed while open: the path-based call follows the new name.
    fs::rename(child.local("/w"), child.local("/w2"));
    writer->set_path("/w2");
    EXPECT_EQ(writer->fallocate(8, 2), 0);
    EXPECT_EQ(fs::file_size(child.local("/w2")), 10u);

    // A failed close is final all the same: nothing is called afterwards.
    child.arm("fail mrv_close 1 1007 - broken\n");
    EXPECT_EQ(writer->close(), -EIO);
    child.arm("");
    child.clear_calls();
    EXPECT_EQ(writer->close(), 0);
    EXPECT_EQ(writer->write("x", 1), -EINVAL);
    EXPECT_EQ(writer->read(buf, 1), -EINVAL);
    EXPECT_EQ(writer->pread(buf, 1, 0), -EINVAL);
    EXPECT_EQ(writer->flush(), -EINVAL);
    EXPECT_EQ(writer->get_length(), -EINVAL);
    EXPECT_EQ(writer->tell(), -EINVAL);
    EXPECT_EQ(writer->seek(0), -EINVAL);
    EXPECT_EQ(writer->fallocate(0, 100), -EINVAL);
    EXPECT_EQ(child.calls(""), 0);
    EXPECT_EQ(fs::file_size(child.local("/w2")), 10u);
    writer.reset();
    EXPECT_EQ(morvasdk_live("io"), 1);  // the reader's
    reader.reset();
    EXPECT_EQ(child.calls("mrv_close"), 1);  // the reader's, at deletion
    printf("live ctx %ld io %ld\n", morvasdk_live("ctx"), morvasdk_live("io"));
}

TEST(HdfsStoreStreamTest, DISABLED_ChildNotInitialised) {
    ObjStoreOptions options;
    options.endpoint = "e" + std::string(HDFS_ENDPOINT_SUFFIX);
    options.bucket = "b";
    ZelHdfsStore store("id", "secret", options);  // no backing directory
    ASSERT_FALSE(store.initialised());
    std::ofstream(std::string(getenv("HDFS_STORE_TEST_DIR")) + "/calls", std::ios::trunc);
    int r;
    auto stream = open_stream(store, "/f", O_RDONLY, 0644, &r);
    EXPECT_EQ(r, -EIO);
    EXPECT_FALSE(stream);
    EXPECT_EQ(store.do_create_file("/f", 0644), -EIO);
    printf("calls after init %d\n", int(fs::file_size(std::string(getenv("HDFS_STORE_TEST_DIR")) + "/calls")));
}

using zelfs::testing::run_morvasdk_child;

TEST(HdfsStoreStreamTest, OpenModesFollowTheFlags) {
    run_morvasdk_child("HdfsStoreStreamTest.DISABLED_ChildOpenModes", {"live ctx 0 io 0"});
}

TEST(HdfsStoreStreamTest, FailedOpensLeaveNoStreamAndKeepTheFile) {
    run_morvasdk_child("HdfsStoreStreamTest.DISABLED_ChildOpenFailures", {
        "Failed to truncate before open: /f, ec: 1007",
        "Failed to open HDFS file: /dir, error_code: 4119",
        "Failed to open HDFS file: /f, error_code: 0",
        "Failed to create empty HDFS file: /dir, ret: -21",
        "Failed to close after creating empty HDFS file: /g, r: -28",
        "live ctx 0 io 0",
    });
}

TEST(HdfsStoreStreamTest, StreamOperationsAndFinalClose) {
    const std::string path = "zel://b.e" + std::string(HDFS_ENDPOINT_SUFFIX) + "/";
    run_morvasdk_child("HdfsStoreStreamTest.DISABLED_ChildStreamOperations", {
        "Failed to read HDFS stream: " + path + "f, ec: 4126",
        "Failed to pread HDFS stream: " + path + "f, offset: 0, ec: 1007",
        "Failed to seek HDFS stream: " + path + "w, offset: 0, ec: 4000",
        "Failed to fallocate HDFS file: " + path + "w, offset: 4, length: 4, ec: 1003",
        "Failed to close HDFS stream: " + path + "w2, ec: 1007, msg: broken",
        "live ctx 0 io 0",
    });
}

TEST(HdfsStoreStreamTest, OpenOnAStoreThatIsNotInitialisedCallsNothing) {
    run_morvasdk_child("HdfsStoreStreamTest.DISABLED_ChildNotInitialised",
                       {"Morva SDK not initialized, open_object aborted", "calls after init 0"});
}

}  // namespace
}  // namespace ZelFileSystem
