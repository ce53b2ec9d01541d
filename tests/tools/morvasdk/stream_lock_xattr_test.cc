// Streams, locks, extended attributes, faults and the call log of the
// stand-in, and many threads at once.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/tools/morvasdk/morvasdk_fixture.h"

namespace morvasdk_test {
namespace {

// Exercises open streams, byte-range locks and extended attributes, then the library's own test
// controls and its use from many threads. Calls on a path go through the fixture's call; calls on
// an open stream go through on(), which binds a new context to the stream each time, so the
// position lives in the stream and not in the context. Two environment variables steer the loaded
// library: MORVASDK_CONTROL names a file of faults to inject and MORVASDK_CALL_LOG a file that
// records calls. Both are process-wide, so the tests that set them unset them again.
enum : int {
    OK = 0,
    INVALID = 1000,
    NOT_FOUND = 3001,
    NOT_SUPPORTED = 4000,
    ACCESS = 4108,
    EXISTS = 4111,
    IS_DIR = 4119,
    LOCK_CONFLICT = 4122,
    NO_XATTR = 4200,
};
// WRITE alone creates a missing file and keeps the bytes of an existing one. TRUNCATE is combined
// with it (0x8001 | 2 = 0x8003), while APPEND is passed as a complete mode by itself.
constexpr int32_t READ = 0x10000, WRITE = 0x8001, APPEND = 5, TRUNCATE = 2;

// Reads the backing file without the library, so a write is checked by other means than the
// library's own read. A missing file reads as empty.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// These members hide the POSIX functions of the same names: an unqualified open, close or write in
// a test means the one here. A stream from open must be given back through close, or by the same
// two steps by hand.
class StandInStreamTest : public StandInTest {
protected:
    // Opens path; the stream, or null with *code set.
    mrv_io* open(const std::string& path, int32_t flags, int* code) {
        // The context of the opening call is freed before the stream is returned, so a stream
        // outlives the context that made it.
        mrv_io* io = nullptr;
        *code = call([&](mrv_ctx* c) { io = MorvaSDK::open(c, uri(path).c_str(), flags, 0644, nullptr); });
        return io;
    }
    // One call on a stream's own context.
    template <typename F>
    int on(mrv_io* io, F f) {
        // A new context for each call means the code read below belongs to this call alone and not
        // to an earlier one on the same stream.
        mrv_ctx* c = MorvaSDK::createHandleCtx2(store_, io);
        f(c);
        const int code = MorvaSDK::getHandleCtxErrorCode(c);
        MorvaSDK::freeHandleCtx(c);
        return code;
    }
    // Closing and freeing are separate steps. The stream is freed even when the close reports an
    // error, because EXPECT_EQ does not return.
    void close(mrv_io* io) {
        EXPECT_EQ(on(io, [](mrv_ctx* c) { MorvaSDK::close(c, nullptr); }), OK);
        MorvaSDK::freeIOContext(io);
    }
    // Opens, writes and closes in one go, so the data can be checked on disk afterwards. A failed
    // ASSERT_EQ leaves only this helper, not the test that called it.
    void write(const std::string& path, int32_t flags, const std::string& data) {
        int code;
        mrv_io* io = open(path, flags, &code);
        ASSERT_EQ(code, OK) << path;
        int64_t n = 0;
        EXPECT_EQ(on(io, [&](mrv_ctx* c) { n = MorvaSDK::write(c, data.data(), data.size(), nullptr); }), OK);
        // A short write would still report OK, so the count is checked as well.
        EXPECT_EQ(n, int64_t(data.size()));
        close(io);
    }
};

TEST_F(StandInStreamTest, OpenModesCreateKeepTruncateAndAppend) {
    write("/f", WRITE, "hello world");
    EXPECT_EQ(read_file(local("/f")), "hello world");
    write("/f", WRITE, "HELLO");  // keeps the bytes after the written ones
    EXPECT_EQ(read_file(local("/f")), "HELLO world");
    write("/f", APPEND, "!");
    EXPECT_EQ(read_file(local("/f")), "HELLO world!");
    write("/f", WRITE | TRUNCATE, "new");
    EXPECT_EQ(read_file(local("/f")), "new");

    int code;
    // Unlike WRITE, READ does not create the file.
    EXPECT_EQ(open("/missing", READ, &code), nullptr);
    EXPECT_EQ(code, NOT_FOUND);
    mkdir(local("/d").c_str(), 0755);
    EXPECT_EQ(open("/d", READ, &code), nullptr);
    EXPECT_EQ(code, IS_DIR);
    // /f exists, so INVALID can only come from the flags.
    EXPECT_EQ(open("/f", 7777, &code), nullptr);
    EXPECT_EQ(code, INVALID);
}

// Follows one stream's position: 4 after the first read, still 4 after the positional one, 8 after
// the seek and 10 at the end.
TEST_F(StandInStreamTest, ReadSeekTellAndLength) {
    write("/f", WRITE, "0123456789");
    int code;
    mrv_io* io = open("/f", READ, &code);
    ASSERT_EQ(code, OK);
    char buf[16] = {};
    int64_t n = 0, pos = 0, len = 0;
    EXPECT_EQ(on(io, [&](mrv_ctx* c) { n = MorvaSDK::read(c, buf, 4, nullptr); }), OK);
    EXPECT_EQ(std::string(buf, n), "0123");
    // The count comes before the offset: 3 bytes from 7. Only n bytes of buf are compared, since
    // it now holds "7893" with a byte of the earlier read left over.
    EXPECT_EQ(on(io, [&](mrv_ctx* c) { n = MorvaSDK::pread(c, buf, 3, 7, nullptr); }), OK);
    EXPECT_EQ(std::string(buf, n), "789");
    EXPECT_EQ(on(io, [&](mrv_ctx* c) { pos = MorvaSDK::tell(c, nullptr); }), OK);
    EXPECT_EQ(pos, 4);  // a positional read leaves the position
    EXPECT_EQ(on(io, [&](mrv_ctx* c) { MorvaSDK::seek(c, 8, nullptr); }), OK);
    // Asking for 16 bytes with 2 left gives a short count, not an error; the next read, at the
    // end, gives 0 and still OK.
    EXPECT_EQ(on(io, [&](mrv_ctx* c) { n = MorvaSDK::read(c, buf, 16, nullptr); }), OK);
    EXPECT_EQ(std::string(buf, n), "89");
    EXPECT_EQ(on(io, [&](mrv_ctx* c) { n = MorvaSDK::read(c, buf, 16, nullptr); }), OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(on(io, [&](mrv_ctx* c) { len = MorvaSDK::getFileLength(c, nullptr); }), OK);
    EXPECT_EQ(len, 10);
    // A stream opened for reading refuses writes.
    EXPECT_EQ(on(io, [&](mrv_ctx* c) { MorvaSDK::write(c, "x", 1, nullptr); }), INVALID);
    close(io);
}

TEST_F(StandInStreamTest, LocksOfOtherOwnersConflict) {
    write("/f", WRITE, "data");
    // Conflicts go by the owner number, not by the calling process: all these calls come from one
    // thread. The pid is the owner plus 100, so that a record read back can be told from its owner
    // number.
    auto lock = [&](int type, int64_t offset, int64_t length, uint64_t owner) {
        mrv_lock_info* l = MorvaSDK::createLockInfo();
        MorvaSDK::setLockInfoType(l, type);
        MorvaSDK::setLockInfoOffset(l, offset);
        MorvaSDK::setLockInfoLength(l, length);
        MorvaSDK::setLockInfoPid(l, int64_t(owner) + 100);
        MorvaSDK::setLockInfoOwner(l, owner);
        const int code = call([&](mrv_ctx* c) { MorvaSDK::setLock(c, uri("/f").c_str(), l, nullptr); });
        MorvaSDK::freeLockInfo(l);
        return code;
    };
    // Owner 1 now holds bytes 0 to 9. Owner 2 is refused byte 5 but may take everything from 10,
    // which touches that range without overlapping it.
    ASSERT_EQ(lock(F_WRLCK, 0, 10, 1), OK);
    EXPECT_EQ(lock(F_RDLCK, 5, 1, 2), LOCK_CONFLICT);
    EXPECT_EQ(lock(F_WRLCK, 10, 0, 2), OK);  // from 10 to the end
    EXPECT_EQ(lock(F_WRLCK, 0, 1, 1), OK);   // the owner may change its own

    // Owner 3 asks about byte 100, far past the four bytes of the file, where only the open-ended
    // lock of owner 2 can stand in the way.
    mrv_lock_info* want = MorvaSDK::createLockInfo();
    MorvaSDK::setLockInfoType(want, F_RDLCK);
    MorvaSDK::setLockInfoOffset(want, 100);
    MorvaSDK::setLockInfoLength(want, 1);
    MorvaSDK::setLockInfoOwner(want, 3);
    mrv_lock_info* held = nullptr;
    ASSERT_EQ(call([&](mrv_ctx* c) { held = MorvaSDK::getLock(c, uri("/f").c_str(), want, nullptr); }), OK);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(MorvaSDK::getLockInfoType(held), F_WRLCK);
    EXPECT_EQ(MorvaSDK::getLockInfoOffset(held), 10);
    // Owner 2 plus 100, so the record describes the holder and not the asker.
    EXPECT_EQ(MorvaSDK::getLockInfoPid(held), 102);
    MorvaSDK::freeLockInfo(held);

    // Offset 0 with length 0 covers the whole file and so includes the range from 10 on.
    EXPECT_EQ(lock(F_UNLCK, 0, 0, 2), OK);
    ASSERT_EQ(call([&](mrv_ctx* c) { held = MorvaSDK::getLock(c, uri("/f").c_str(), want, nullptr); }), OK);
    // With nothing in the way the answer is still a record, of type F_UNLCK, and must be freed
    // like any other.
    EXPECT_EQ(MorvaSDK::getLockInfoType(held), F_UNLCK);
    MorvaSDK::freeLockInfo(held);
    MorvaSDK::freeLockInfo(want);
}

TEST_F(StandInStreamTest, ExtendedAttributes) {
    write("/f", WRITE, "");
    // The flag decides how an existing name is treated: 1 only creates, 2 only replaces, 3 does
    // either.
    auto set = [&](int32_t ns, const std::string& name, const std::string& value, int32_t flag) {
        mrv_xattr* x = MorvaSDK::createXAttr();
        MorvaSDK::setXAttrNamespace(x, ns);
        MorvaSDK::setXAttrName(x, name.c_str());
        MorvaSDK::setXAttrValue(x, value.c_str());
        const int code = call([&](mrv_ctx* c) { MorvaSDK::setXAttr(c, uri("/f").c_str(), x, flag, nullptr); });
        MorvaSDK::freeXAttr(x);
        return code;
    };
    struct Case {
        const char* what;
        int32_t ns;
        std::string name, value;
        int32_t flag;
        int code;
    };
    // The order matters, as each case meets the attributes left by those before it: "create an
    // existing one" needs the first case. The limits are tried from both sides: names of 254 and
    // 255 bytes, values of 65536 and 65537.
    const Case cases[] = {
        {"create", 0, "user.a", "1", 1, OK},
        {"create an existing one", 0, "user.a", "2", 1, EXISTS},
        {"replace", 0, "user.a", "3", 2, OK},
        {"replace a missing one", 0, "user.b", "3", 2, NO_XATTR},
        {"either", 0, "user.b", "4", 3, OK},
        {"another namespace", 1, "user.c", "5", 3, NOT_SUPPORTED},
        {"a 254-byte name", 0, std::string(254, 'n'), "6", 3, OK},
        {"a 255-byte name", 0, std::string(255, 'n'), "7", 3, INVALID},
        {"a 64 KiB value", 0, "user.big", std::string(64 * 1024, 'v'), 3, OK},
        {"a longer value", 0, "user.big", std::string(64 * 1024 + 1, 'v'), 3, INVALID},
    };
    for (const Case& c : cases) EXPECT_EQ(set(c.ns, c.name, c.value, c.flag), c.code) << c.what;

    std::vector<std::pair<std::string, std::string>> listed;
    ASSERT_EQ(call([&](mrv_ctx* c) {
                  mrv_xattr_list* list = MorvaSDK::getXAttrs(c, uri("/f").c_str(), nullptr);
                  for (int64_t i = 0; i < MorvaSDK::getXAttrListSize(list); ++i) {
                      mrv_xattr* x = MorvaSDK::getXAttrsListIterator(list, i);
                      // Name and value are strings the caller frees; the entry itself goes with
                      // the list.
                      char* name = MorvaSDK::getXAttrName(x);
                      char* value = MorvaSDK::getXAttrValue(x);
                      // Eight bytes are enough to tell the values apart and turn the 64 KiB one
                      // into "vvvvvvvv".
                      listed.emplace_back(name, std::string(value).substr(0, 8));
                      free(name);
                      free(value);
                  }
                  MorvaSDK::freeXAttrList(list);
              }),
              OK);
    // Sorted by name, so the run of n comes before "user". user.a holds "3": created as "1",
    // refused "2", then replaced. The names that were refused do not appear.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {std::string(254, 'n'), "6"}, {"user.a", "3"}, {"user.b", "4"}, {"user.big", "vvvvvvvv"}}));

    // Removal needs only the name, and one record serves all three calls.
    mrv_xattr* x = MorvaSDK::createXAttr();
    MorvaSDK::setXAttrName(x, "user.a");
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::removeXAttr(c, uri("/f").c_str(), x, nullptr); }), OK);
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::removeXAttr(c, uri("/f").c_str(), x, nullptr); }), NO_XATTR);
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::removeXAttr(c, uri("/none").c_str(), x, nullptr); }), NOT_FOUND);
    MorvaSDK::freeXAttr(x);
}

TEST_F(StandInStreamTest, ControlFileFaultsAndCallLog) {
    // Both files lie beside the backing directory, not in it, so TearDown does not delete them and
    // the test must.
    const std::string control = dir_ + ".control", log = dir_ + ".log";
    // The fields are the fault, the function, how many calls it hits, the error code, a path
    // prefix and, to the end of the line, the message.
    std::ofstream(control) << "fail mrv_getFileStatus 2 4108 /a denied by the test\n";
    setenv("MORVASDK_CONTROL", control.c_str(), 1);
    setenv("MORVASDK_CALL_LOG", log.c_str(), 1);
    mkdir(local("/a").c_str(), 0755);
    auto stat_code = [&](const std::string& path, std::string* message = nullptr) {
        return call([&](mrv_ctx* c) { MorvaSDK::freeFileStatus(MorvaSDK::getFileStatus(c, uri(path).c_str(), nullptr)); },
                    message);
    };
    std::string message;
    EXPECT_EQ(stat_code("/", &message), OK);  // outside the prefix
    EXPECT_EQ(stat_code("/a", &message), ACCESS);
    EXPECT_EQ(message, "denied by the test");
    EXPECT_EQ(stat_code("/a"), ACCESS);
    EXPECT_EQ(stat_code("/a"), OK);  // the two calls are spent
    unsetenv("MORVASDK_CONTROL");
    unsetenv("MORVASDK_CALL_LOG");

    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One line for each call: function, URI and code. Calls that were made to fail are logged too,
    // with the injected code.
    EXPECT_EQ(lines, (std::vector<std::string>{"mrv_getFileStatus " + uri("/") + " 0",
                                               "mrv_getFileStatus " + uri("/a") + " 4108",
                                               "mrv_getFileStatus " + uri("/a") + " 4108",
                                               "mrv_getFileStatus " + uri("/a") + " 0"}));
    std::filesystem::remove(control);
    std::filesystem::remove(log);
}

// Each fault kind, armed for one call through a fresh control file.
TEST_F(StandInStreamTest, ControlFileShapesOddAnswers) {
    // The expected texts below rest on this state: one file of 10 bytes as the only entry of the
    // root, with one attribute.
    write("/f", WRITE, "0123456789");
    mrv_xattr* x = MorvaSDK::createXAttr();
    MorvaSDK::setXAttrName(x, "user.a");
    MorvaSDK::setXAttrValue(x, "1");
    ASSERT_EQ(call([&](mrv_ctx* c) { MorvaSDK::setXAttr(c, uri("/f").c_str(), x, 3, nullptr); }), OK);
    MorvaSDK::freeXAttr(x);

    // What one call answers, as text.
    auto read_first = [&] {
        int code;
        mrv_io* io = open("/f", READ, &code);
        int64_t n = 0;
        char buf[16];
        code = on(io, [&](mrv_ctx* c) { n = MorvaSDK::read(c, buf, sizeof(buf), nullptr); });
        close(io);
        return "code " + std::to_string(code) + " count " + std::to_string(n);
    };
    auto list_root = [&] {
        std::string out;
        const int code = call([&](mrv_ctx* c) {
            mrv_list_result* r = MorvaSDK::listDir(c, uri("/").c_str(), false, nullptr);
            for (int64_t i = 0; i < MorvaSDK::getListDirResultSize(r); ++i) {
                mrv_file_status* s = MorvaSDK::getListDirFileStatus(r, i);
                std::string p = MorvaSDK::getFileStatusPath(s);
                // Prints the first three characters of the name and its full length, so a name of
                // 256 characters shows as "xxx:256".
                out += "[" + p.substr(uri("/").size()).substr(0, 3) + ":" + std::to_string(p.size() - uri("/").size()) +
                       " type " + std::to_string(MorvaSDK::getFileStatusType(s)) + "]";
            }
            out += MorvaSDK::isListDirResultTruncated(r) ? " truncated" : "";
            // Reported apart from truncation, so a page that claims more entries but gives no
            // marker can be recognised.
            out += MorvaSDK::getListDirResultNextMarker(r) ? " marker" : "";
            MorvaSDK::freeListDirResult(r);
        });
        // The space is added even when nothing was listed, hence the blank at the end of the
        // expected "code 4126 ".
        return "code " + std::to_string(code) + " " + out;
    };
    auto stat_type = [&] {
        int type = -1;
        const int code = call([&](mrv_ctx* c) {
            mrv_file_status* s = MorvaSDK::getFileStatus(c, uri("/f").c_str(), nullptr);
            // -1 marks a missing record, which shows a call that reports success and returns
            // nothing.
            type = s ? MorvaSDK::getFileStatusType(s) : -1;
            MorvaSDK::freeFileStatus(s);
        });
        return "code " + std::to_string(code) + " type " + std::to_string(type);
    };
    auto stat_owner = [&] {
        std::string owner;
        const int code = call([&](mrv_ctx* c) {
            // Asks through the link variant, since a fault is armed by function name; /f is a
            // plain file, so the answer describes the file itself.
            mrv_file_status* s = MorvaSDK::getFileLinkStatus(c, uri("/f").c_str(), nullptr);
            owner = std::string(MorvaSDK::getFileStatusUser(s)) + ":" + MorvaSDK::getFileStatusGroup(s);
            MorvaSDK::freeFileStatus(s);
        });
        return "code " + std::to_string(code) + " owner " + owner;
    };
    auto lock_answer = [&] {
        mrv_lock_info* want = MorvaSDK::createLockInfo();
        mrv_lock_info* got = nullptr;
        const int code = call([&](mrv_ctx* c) { got = MorvaSDK::getLock(c, uri("/f").c_str(), want, nullptr); });
        // Noted before the record is freed, as the pointer must not be used afterwards.
        const bool record = got != nullptr;
        MorvaSDK::freeLockInfo(got);
        MorvaSDK::freeLockInfo(want);
        return "code " + std::to_string(code) + (record ? " record" : " none");
    };
    auto xattr_namespace = [&] {
        int ns = -1;
        const int code = call([&](mrv_ctx* c) {
            mrv_xattr_list* l = MorvaSDK::getXAttrs(c, uri("/f").c_str(), nullptr);
            // Looks at the first entry only; user.a is the single attribute here.
            ns = MorvaSDK::getXAttrNamespace(MorvaSDK::getXAttrsListIterator(l, 0));
            MorvaSDK::freeXAttrList(l);
        });
        return "code " + std::to_string(code) + " ns " + std::to_string(ns);
    };

    struct Case {
        std::string control;
        // std::function, because each probe is a lambda with a type of its own.
        std::function<std::string()> probe;
        std::string faulted;
        std::string after;  // the next call, with the fault spent
    };
    // Each control line names the fault, the function, one call, a value and a path, with "-"
    // where there is none to give. "fail" with code 0 is the odd one: the call succeeds but yields
    // no record.
    const Case cases[] = {
        {"count mrv_read 1 3 -", read_first, "code 0 count 3", "code 0 count 10"},
        {"count mrv_read 1 -1 -", read_first, "code 0 count -1", "code 0 count 10"},
        {"fail mrv_listDir 1 4126 - odd success", list_root, "code 4126 ", "code 0 [f:1 type 2]"},
        {"truncate mrv_listDir 1 - -", list_root, "code 0 [f:1 type 2] truncated", "code 0 [f:1 type 2]"},
        {"entry mrv_listDir 1 dotdot -", list_root, "code 0 [f:1 type 2][..:2 type 2]", "code 0 [f:1 type 2]"},
        {"entry mrv_listDir 1 empty -", list_root, "code 0 [f:1 type 2][:0 type 2]", "code 0 [f:1 type 2]"},
        {"entry mrv_listDir 1 long -", list_root, "code 0 [f:1 type 2][xxx:256 type 2]", "code 0 [f:1 type 2]"},
        {"type mrv_listDir 1 4 -", list_root, "code 0 [f:1 type 4]", "code 0 [f:1 type 2]"},
        {"type mrv_getFileStatus 1 4 /f", stat_type, "code 0 type 4", "code 0 type 2"},
        {"fail mrv_getFileStatus 1 0 -", stat_type, "code 0 type -1", "code 0 type 2"},
        {"owner mrv_getFileLinkStatus 1 ghost /f", stat_owner, "code 0 owner ghost:alice", "code 0 owner alice:alice"},
        {"group mrv_getFileLinkStatus 1 ghosts /f", stat_owner, "code 0 owner alice:ghosts",
         "code 0 owner alice:alice"},
        {"fail mrv_getLock 1 0 -", lock_answer, "code 0 none", "code 0 record"},
        {"namespace mrv_getXAttrs 1 1 -", xattr_namespace, "code 0 ns 1", "code 0 ns 0"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new file each time: the library sees that it was replaced.
        const std::string control = dir_ + ".control" + std::to_string(n++);
        std::ofstream(control) << c.control << "\n";
        setenv("MORVASDK_CONTROL", control.c_str(), 1);
        // The first probe uses up the fault and the second must see the normal answer, so each
        // probe may call the faulted function only once.
        EXPECT_EQ(c.probe(), c.faulted) << c.control;
        EXPECT_EQ(c.probe(), c.after) << c.control;
        // Unset before the file goes, so the library is not left pointing at a file that no longer
        // exists.
        unsetenv("MORVASDK_CONTROL");
        std::filesystem::remove(control);
    }
}

TEST_F(StandInStreamTest, ManyThreadsAtOnceLeaveNothingBehind) {
    // Taken before any thread starts, so objects that were already alive do not count against the
    // test.
    const int64_t before_ctx = live("ctx"), before_io = live("io"), before_status = live("status");
    constexpr int THREADS = 8, ROUNDS = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while threads run; everything else is
        // shared, including the one store.
        threads.emplace_back([&, t] {
            // A file for each thread, so the size seen after a write can only come from that
            // thread. It grows between rounds 9 and 10: "/t0:9" has 5 bytes and "/t0:10" has 6.
            const std::string path = "/t" + std::to_string(t);
            for (int r = 0; r < ROUNDS; ++r) {
                const std::string data = path + ":" + std::to_string(r);
                int code;
                mrv_io* io = open(path, WRITE | TRUNCATE, &code);
                // Without a stream there is nothing to write or close, so the round counts as
                // wrong and is skipped.
                if (!io) {
                    wrong.fetch_add(1);
                    continue;
                }
                on(io, [&](mrv_ctx* c) { MorvaSDK::write(c, data.data(), data.size(), nullptr); });
                on(io, [](mrv_ctx* c) { MorvaSDK::close(c, nullptr); });
                MorvaSDK::freeIOContext(io);
                int64_t size = -1;
                call([&](mrv_ctx* c) {
                    mrv_file_status* s = MorvaSDK::getFileStatus(c, uri(path).c_str(), nullptr);
                    size = MorvaSDK::getFileStatusSize(s);
                    MorvaSDK::freeFileStatus(s);
                });
                if (size != int64_t(data.size())) wrong.fetch_add(1);
            }
        });
    }
    // The counts below are compared only once all threads have ended, since a running one would
    // still hold live objects.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(live("ctx"), before_ctx);
    EXPECT_EQ(live("io"), before_io);
    EXPECT_EQ(live("status"), before_status);
}

}  // namespace
}  // namespace morvasdk_test
