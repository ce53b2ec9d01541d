// The appendable writer against zelsim: appends at their positions during the
// writes and at the flush, objects continued where they end, other objects
// rebuilt as appendable ones through a hidden copy (and put back when that
// fails), and the refusals and failures that leave the writer immutable.

#include "src/fs/write/zel_appendable_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "src/fs/read/zel_appendable_reader.h"
#include "src/fs/read/zel_file_handle.h"
#include "tests/src/fs/seq_writer_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::MiB;
using zelfs::testing::FaultRule;

class PeekWriter : public ZelAppendableWriter {
public:
    using ZelAppendableWriter::ZelAppendableWriter;
    uint64_t valid_offset() const { return valid_buffer_offset_; }
};

class AppendableWriterTest : public testing::SeqWriterTest {
protected:
    static constexpr uint64_t B = MiB;

    // Appendable objects with buffers of B bytes; objects up to `threshold`
    // bytes are switched.
    void make_appendable(uint64_t threshold = 0, bool crc = true) {
        ZelFsOptions o;
        o.enable_appendable_object = true;
        o.appendable_object_autoswitch_threshold = threshold;
        make(B, crc, o);
    }
    std::unique_ptr<PeekWriter> writer(FileInode* inode, int flags = O_WRONLY, const std::string& path = "") {
        return std::make_unique<PeekWriter>(fs, path.empty() ? "/" + inode->name : path, inode, flags);
    }
    // An appendable object put behind the file system's back.
    void seed_appendable(const std::string& path, const std::string& data) {
        ZelStore* store = make_store(options("", true));
        iovec iov{const_cast<char*>(data.data()), data.size()};
        ASSERT_GE(on([&] { return store->append_object(path, &iov, 1, 0, nullptr, false); }), 0);
    }
    // The object's type in the store, "<missing>" when there is none.
    std::string type_of(const std::string& path) {
        IObjStore::ObjectHeaderMeta meta;
        const int r = fs->call_store([&](IObjStore* store) { return store->head_object(path, meta); });
        return r < 0 ? "<missing>" : meta.type;
    }
    // The key of the first whole-object copy in the requests.
    static std::string copied_to(const std::vector<std::string>& requests) {
        for (const auto& r : requests) {
            if (r.starts_with("COPY TO ")) return r.substr(8);
        }
        return "";
    }
    // dir/.zelfs_hidden_file_NAME_ + 8 letters or digits + _ + milliseconds.
    static bool is_temp_key_of(const std::string& key, const std::string& temp) {
        const size_t slash = key.rfind('/') + 1;
        const std::string head = key.substr(0, slash) + ".zelfs_hidden_file_" + key.substr(slash) + "_";
        if (!temp.starts_with(head) || temp.size() < head.size() + 10 || temp[head.size() + 8] != '_') return false;
        const std::string random = temp.substr(head.size(), 8), ms = temp.substr(head.size() + 9);
        return std::all_of(random.begin(), random.end(), ::isalnum) && ms.size() == 13 &&
               std::all_of(ms.begin(), ms.end(), ::isdigit);
    }
    static std::string append(uint64_t n, uint64_t at) {
        return "APPEND " + std::to_string(n) + "@" + std::to_string(at);
    }
};

TEST_F(AppendableWriterTest, TheFactoriesBuildTheAppendableWriterAndReader) {
    make_appendable();
    FileInode* inode = file("f");
    auto w = create_zel_writer(fs, "/f", inode, O_WRONLY, false);
    EXPECT_NE(dynamic_cast<ZelAppendableWriter*>(w.get()), nullptr);
    EXPECT_NE(dynamic_cast<ZelAppendableDirectReader*>(create_zel_reader(fs, "/f", inode, false).get()), nullptr);
}

// The requests of each shape of file, with upload buffers of B = 1 MiB.
TEST_F(AppendableWriterTest, EachFileShapeGivesItsRequests) {
    make_appendable();
    enum Kind { kNone, kNormal, kAppendable };
    struct Case {
        const char* name;
        Kind kind;
        uint64_t existing;
        int flags;
        uint64_t written;  // at the end of the file
        std::vector<std::string> want;  // the temporary key of a switch is "T"
    };
    const std::string key = "/shape";
    const std::vector<Case> cases = {
        {"new, 2.5 B", kNone, 0, O_WRONLY | O_CREAT, 2 * B + B / 2,
         {append(B, 0), append(B, B), append(B / 2, 2 * B)}},
        {"new, exactly B", kNone, 0, O_WRONLY | O_CREAT, B, {append(B, 0), append(0, B)}},
        {"created, nothing written", kNone, 0, O_WRONLY | O_CREAT, 0, {append(0, 0)}},
        {"appendable 1.25 B, B more", kAppendable, B + B / 4, O_WRONLY, B,
         {"HEAD", append(3 * B / 4, B + B / 4), append(B / 4, 2 * B)}},
        {"appendable, neither written nor truncated", kAppendable, 100, O_WRONLY, 0, {}},
        {"normal, truncated at open, nothing written", kNormal, 1000, O_WRONLY | O_TRUNC, 0,
         {"DELETE " + key.substr(1), append(0, 0), "HEAD"}},
        {"normal, truncated at open, written", kNormal, 1000, O_WRONLY | O_TRUNC, 10,
         {"DELETE " + key.substr(1), append(0, 0), "HEAD", "HEAD", append(10, 0)}},
        {"empty normal object, switched", kNormal, 0, O_WRONLY, 10,
         {"HEAD", "COPY TO T", "DELETE " + key.substr(1), append(0, 0), "DELETE T", append(10, 0)}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove(key.substr(1));
        const std::string old = byte_pattern(c.existing, ++n);
        if (c.kind == kNormal) seed(key, old);
        if (c.kind == kAppendable) seed_appendable(key, old);
        FileInode* inode = file("shape" + std::to_string(n), int64_t(c.existing));
        auto w = writer(inode, c.flags, key);
        const size_t from = mark();
        ASSERT_EQ(w->open(), 0);
        const std::string data = byte_pattern(c.written, 100 + n);
        const bool truncated = c.flags & O_TRUNC;
        ASSERT_EQ(write(w.get(), data, truncated ? 0 : int64_t(c.existing)), ssize_t(data.size()));
        ASSERT_EQ(w->flush(), 0);
        auto got = requests_since(from);
        const std::string temp = copied_to(got);
        for (auto& r : got) {
            if (!temp.empty() && r.ends_with(temp)) r = r.substr(0, r.size() - temp.size()) + "T";
        }
        EXPECT_EQ(got, c.want);
        const std::string expect = truncated ? data : old + data;
        EXPECT_TRUE(object(key) == expect);
        EXPECT_EQ(type_of(key), "Appendable");
        EXPECT_EQ(inode->size, int64_t(expect.size()));
        EXPECT_EQ(w->calc_remote_size(), expect.size());
        if (!temp.empty()) {
            EXPECT_FALSE(exists(temp));
        }
        // A second flush of the unchanged file asks nothing.
        const size_t again = mark();
        EXPECT_EQ(w->flush(), 0);
        EXPECT_EQ(requests_since(again), std::vector<std::string>{});
    }
}

// A normal object up to the threshold is copied to a hidden key beside it,
// rebuilt by appends of whole buffers, and continued after its old end.
TEST_F(AppendableWriterTest, SwitchOfANormalObjectGoesThroughAHiddenCopy) {
    make_appendable(64 * MiB);
    const std::string old = byte_pattern(2 * B + B / 2, 1), more = byte_pattern(B, 2);
    seed("/dir/a.log", old);
    FileInode* inode = file("a.log", int64_t(old.size()));
    auto w = writer(inode, O_WRONLY, "/dir/a.log");
    ASSERT_EQ(w->open(), 0);
    const size_t from = mark();
    ASSERT_EQ(write(w.get(), more, int64_t(old.size())), ssize_t(more.size()));
    ASSERT_EQ(w->flush(), 0);

    auto got = requests_since(from);
    const std::string temp = copied_to(got);
    EXPECT_TRUE(is_temp_key_of("dir/a.log", temp)) << temp;
    const std::vector<std::string> want = {
        "HEAD",
        "COPY TO " + temp,
        "DELETE dir/a.log",
        "GET 0-1048575",
        append(B, 0),
        "GET 1048576-2097151",
        append(B, B),
        "GET 2097152-2621439",
        append(B / 2, 2 * B),
        "DELETE " + temp,
        append(B / 2, 2 * B + B / 2),
        append(B / 2, 3 * B),
    };
    EXPECT_EQ(got, want);
    // Every GET of the rebuild read the hidden copy.
    for (const auto& r : requests_after(from, "GET")) EXPECT_EQ(r.key, temp);
    EXPECT_TRUE(object("/dir/a.log") == old + more);
    EXPECT_EQ(type_of("/dir/a.log"), "Appendable");
    EXPECT_FALSE(exists(temp));
}

// The threshold is inclusive, and the type fetched at the first write holds
// for the writer's life: after a flush, a switched file is a normal object
// to it again.
TEST_F(AppendableWriterTest, ObjectsAboveTheThresholdAreRefused) {
    make_appendable(100);
    seed("/big", byte_pattern(101));
    auto big = writer(file("big", 101));
    ASSERT_EQ(big->open(), 0);
    EXPECT_EQ(write(big.get(), "x", 101), -EOPNOTSUPP);
    EXPECT_FALSE(big->get_is_dirty());
    EXPECT_FALSE(big->get_is_immutable());
    EXPECT_EQ(type_of("/big"), "Normal");

    seed("/edge", byte_pattern(100));
    FileInode* edge = file("edge", 100);
    auto w = writer(edge);
    ASSERT_EQ(w->open(), 0);
    ASSERT_EQ(write(w.get(), "x", 100), 1);
    ASSERT_EQ(w->flush(), 0);
    EXPECT_EQ(type_of("/edge"), "Appendable");
    EXPECT_EQ(write(w.get(), "y", 101), -EOPNOTSUPP);

    // With the default threshold the next write after a flush is refused too.
    make_appendable(0);
    seed("/empty", "");
    auto e = writer(file("empty"));
    ASSERT_EQ(e->open(), 0);
    ASSERT_EQ(write(e.get(), "ab", 0), 2);
    ASSERT_EQ(e->flush(), 0);
    EXPECT_EQ(write(e.get(), "c", 2), -EOPNOTSUPP);
    EXPECT_EQ(object("/empty"), "ab");
}

// Within the threshold, the next first write after a flush switches again
// from the object's new size, and the file keeps every byte.
TEST_F(AppendableWriterTest, SecondFirstWriteOfASwitchedFileSwitchesAgain) {
    make_appendable(64 * MiB);
    seed("/again", "abc");
    FileInode* inode = file("again", 3);
    auto w = writer(inode);
    ASSERT_EQ(w->open(), 0);
    ASSERT_EQ(write(w.get(), "de", 3), 2);
    ASSERT_EQ(w->flush(), 0);
    ASSERT_EQ(write(w.get(), "fg", 5), 2);
    ASSERT_EQ(w->flush(), 0);
    EXPECT_EQ(object("/again"), "abcdefg");
    EXPECT_EQ(type_of("/again"), "Appendable");
}

// A writer that created the file continues its own object after a flush,
// without asking the store anything first.
TEST_F(AppendableWriterTest, CreatedFileContinuesAfterAFlush) {
    make_appendable();
    FileInode* inode = file("c");
    auto w = writer(inode, O_WRONLY | O_CREAT);
    ASSERT_EQ(w->open(), 0);
    const std::string a = byte_pattern(B + 10, 1), b = byte_pattern(B, 2);
    ASSERT_EQ(write(w.get(), a, 0), ssize_t(a.size()));
    ASSERT_EQ(w->flush(), 0);
    EXPECT_EQ(w->valid_offset(), 10u);
    const size_t from = mark();
    ASSERT_EQ(write(w.get(), b, int64_t(a.size())), ssize_t(b.size()));
    ASSERT_EQ(w->flush(), 0);
    EXPECT_EQ(requests_since(from), (std::vector<std::string>{append(B - 10, B + 10), append(10, 2 * B)}));
    EXPECT_TRUE(object("/c") == a + b);
}

// A write that would take the file beyond 5 GiB is refused whole; one that
// reaches 5 GiB exactly is taken. The file's size is set rather than written.
TEST_F(AppendableWriterTest, SizeLimitRefusesTheWholeWrite) {
    make_appendable();
    FileInode* inode = file("limit");
    auto w = writer(inode, O_WRONLY | O_CREAT);
    ASSERT_EQ(w->open(), 0);
    inode->size = int64_t(kZelMaxAppendableObjectSize) - 3;
    const std::string path = "/limit";
    EXPECT_EQ(w->pwrite(4, inode->size, "abcd", nullptr, &path), -EFBIG);
    EXPECT_TRUE(logged("file: /limit, nodeid: " + std::to_string(inode->nodeid) +
                       " exceeds max appendable object size: 5368709120"));
    EXPECT_EQ(inode->size, int64_t(kZelMaxAppendableObjectSize) - 3);
    EXPECT_FALSE(w->get_is_immutable());
    EXPECT_EQ(w->pwrite(3, inode->size, "abc", nullptr, &path), 3);
    EXPECT_EQ(inode->size, int64_t(kZelMaxAppendableObjectSize));
    // Only to give the buffer back: the store never held the set size.
    (void)w->flush();
}

// An object that a switch could take but the write would carry past the
// limit (its size announced by the answer to the writer's HEAD): refused
// before the switch touches the object, and again on the next write.
TEST_F(AppendableWriterTest, TheSizeLimitRefusesBeforeTheSwitchEveryTime) {
    make_appendable(kZelMaxAppendableObjectSize);
    seed("/huge", "abc");
    auto w = writer(file("huge", 3), O_WRONLY | O_APPEND);
    ASSERT_EQ(w->open(), 0);
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond")
                                    .method("HEAD")
                                    .key_prefix("huge")
                                    .raw("headers", R"({"x-zel-object-type":"Normal","x-zel-storage-class":"Standard"})")
                                    .number("content_length", int64_t(kZelMaxAppendableObjectSize) - 2)),
              200);
    const size_t from = mark();
    const std::string path = "/huge";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(w->pwrite(4, 3, "abcd", nullptr, &path), -EFBIG);
        EXPECT_FALSE(w->get_is_immutable());
    }
    EXPECT_EQ(requests_since(from), std::vector<std::string>{"HEAD"});
    zelsim->clear_faults();
    EXPECT_EQ(object("/huge"), "abc");
    EXPECT_EQ(type_of("/huge"), "Normal");
}

// Failed appends: the write or flush fails and the writer refuses the rest;
// what was appended before stays, unless the service stored other bytes
// than those sent, which leaves no object.
TEST_F(AppendableWriterTest, FailedAppendsMakeTheWriterImmutable) {
    make_appendable();
    struct Case {
        const char* name;
        std::vector<FaultRule> faults;  // on the file's appends
        bool before_flush;              // added after the writes
        uint64_t written;
        int write_result;  // 0: the writes succeed
        int flush_result;
        int64_t stored;  // the object's size afterwards, -1: none
    };
    const auto error = FaultRule("error").method("POST").number("status", 403).text("code", "AccessDenied");
    // The answer and the object itself show another CRC-64.
    const std::vector<FaultRule> other_bytes = {FaultRule("wrong_crc").method("POST"),
                                                FaultRule("wrong_crc").method("HEAD")};
    const std::vector<Case> cases = {
        {"a full buffer", {error}, false, B + 1, -EACCES, -EIO, -1},
        {"the final append", {error}, true, B + 1, 0, -EACCES, int64_t(B)},
        {"the full buffer's CRC", other_bytes, false, B, -EIO, -EIO, -1},
        {"the final append's CRC", other_bytes, true, B + 1, 0, -EIO, -1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "fail" + std::to_string(i);
        const auto add_faults = [&] {
            for (FaultRule fault : c.faults) ASSERT_EQ(zelsim->add_fault(fault.key_prefix(name)), 200);
        };
        if (!c.before_flush) add_faults();
        FileInode* inode = file(name);
        auto w = writer(inode, O_WRONLY | O_CREAT);
        ASSERT_EQ(w->open(), 0);
        const std::string data = byte_pattern(c.written);
        const ssize_t r = write(w.get(), data, 0);
        if (c.write_result) {
            EXPECT_EQ(r, c.write_result);
            EXPECT_TRUE(w->get_is_immutable());
        } else {
            EXPECT_EQ(r, ssize_t(data.size()));
        }
        if (c.before_flush) add_faults();
        EXPECT_EQ(w->flush(), c.flush_result);
        EXPECT_TRUE(w->get_is_immutable());
        EXPECT_FALSE(w->get_is_dirty());
        EXPECT_EQ(write(w.get(), "z", int64_t(c.written)), -EIO);
        EXPECT_EQ(w->flush(), -EIO);
        zelsim->clear_faults();
        const std::string stored = get(name);
        if (c.stored < 0) {
            EXPECT_EQ(stored, "<missing>");
        } else {
            EXPECT_TRUE(stored == data.substr(0, size_t(c.stored)));
        }
    }
}

// Another client appended behind the writer's back: the service refuses the
// writer's position.
TEST_F(AppendableWriterTest, AppendAtAStalePositionFails) {
    make_appendable();
    seed_appendable("/raced", "abc");
    FileInode* inode = file("raced", 3);
    auto w = writer(inode);
    ASSERT_EQ(w->open(), 0);
    ASSERT_EQ(write(w.get(), "de", 3), 2);
    ZelStore* other = make_store(options("", true));
    iovec iov{const_cast<char*>("XY"), 2};
    ASSERT_GE(on([&] { return other->append_object("/raced", &iov, 1, 3, nullptr, false); }), 0);
    const size_t from = mark();
    EXPECT_EQ(w->flush(), -EOPNOTSUPP);
    auto got = requests_after(from, "POST");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 409);
    EXPECT_TRUE(w->get_is_immutable());
    EXPECT_EQ(object("/raced"), "abcXY");
}

// A switch that fails after the file's key was deleted puts the old object
// back from the hidden copy and deletes the copy only then; the next first
// write switches again. When even that copy fails, the hidden copy stays and
// its key is logged.
TEST_F(AppendableWriterTest, FailedSwitchRestoresTheOldObject) {
    make_appendable(64 * MiB);
    struct Fault {
        const char* method;
        const char* name;  // in the file's directory
    };
    struct Case {
        const char* name;
        std::vector<Fault> faults;  // each fails every matching request until cleared
        bool key_kept;              // the file's key holds the old object afterwards
        bool temp_left;             // the hidden copy stays
    };
    const char* hidden = ".zelfs_hidden_file_a.log_";
    const std::vector<Case> cases = {
        {"an append of the rebuild", {{"POST", "a.log"}}, true, false},
        {"the ranged GET of the hidden copy", {{"GET", hidden}}, true, false},
        {"an append, then the copy back", {{"POST", "a.log"}, {"PUT", "a.log"}}, false, true},
        {"the copy to the hidden key", {{"PUT", hidden}}, true, false},
        {"the delete of the file's key", {{"DELETE", "a.log"}}, true, true},
    };
    const std::string old = byte_pattern(2 * B + 7, 1), more = "more";
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string dir = "sw" + std::to_string(i), key = "/" + dir + "/a.log";
        seed(key, old);
        for (const auto& f : c.faults) {
            ASSERT_EQ(zelsim->add_fault(FaultRule("error")
                                            .method(f.method)
                                            .key_prefix(dir + "/" + f.name)
                                            .number("status", 403)
                                            .text("code", "AccessDenied")),
                      200);
        }
        FileInode* inode = file("a.log" + std::to_string(i), int64_t(old.size()));
        auto w = writer(inode, O_WRONLY, key);
        ASSERT_EQ(w->open(), 0);
        const size_t from = mark();
        EXPECT_EQ(write(w.get(), more, int64_t(old.size())), -EACCES);
        EXPECT_FALSE(w->get_is_dirty());
        EXPECT_FALSE(w->get_is_immutable());
        EXPECT_EQ(inode->size, int64_t(old.size()));
        const auto got = requests_since(from);
        const std::string temp = copied_to(got);
        ASSERT_FALSE(temp.empty());
        if (c.key_kept) {
            EXPECT_TRUE(object(key) == old);
            EXPECT_EQ(type_of(key), "Normal");
        } else {
            EXPECT_TRUE(logged("Failed to restore file: " + key + " from /" + temp));
            EXPECT_TRUE(logged("its old content stays in /" + temp));
        }
        EXPECT_EQ(exists(temp), c.temp_left);
        if (c.temp_left) {
            EXPECT_TRUE(get(temp) == old);
        }
        zelsim->clear_faults();
        if (!c.key_kept || c.temp_left) continue;

        // The next first write switches again and keeps every byte.
        const size_t again = mark();
        ASSERT_EQ(write(w.get(), more, int64_t(old.size())), ssize_t(more.size()));
        ASSERT_EQ(w->flush(), 0);
        const auto second = requests_since(again);
        ASSERT_FALSE(second.empty());
        EXPECT_TRUE(second[0].starts_with("COPY TO " + dir + "/" + hidden)) << second[0];
        EXPECT_TRUE(object(key) == old + more);
        EXPECT_EQ(type_of(key), "Appendable");
    }
}

}  // namespace
}  // namespace ZelFileSystem
