// A service that stalls fails a read, a stat or a listing of `zelfs2 mount`
// within one time budget per kernel request, however many store calls the
// request needs (a small file's read-ahead and then its own block, a stat's
// HEAD and then the listing of the name as a directory, the pages of one
// listing): with request time-outs of 1 s and 2 retries, at most 3 of its
// requests are left unanswered, and the failure is logged once. zelsim's
// stall rule holds the answers; the tests count its requests, never time.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/front/zelsim_mount.h"
#include "tests/support/file_bytes.h"

namespace {

using zelfs::testing::byte_pattern;
using zelfs::testing::FaultRule;
using zelfs::testing::LoggedRequest;
using zelfs::testing::mount_zelsim_args;
using zelfs::testing::write_whole_file;
using zelfs::testing::Zelsim;
using zelfs::testing::ZelsimMount;

constexpr int64_t kMiB = 1 << 20;
// Attempts of one store call: the first and two retries.
constexpr size_t kAttempts = 3;
// Larger than a listing page, small enough for one kernel readdir request.
constexpr int kListedFiles = 150;

const std::vector<std::string> kStallMountArgs = {"--zel_request_timeout_ms=1000", "--max_list_ret_count=100",
                                                  "--use_list_obj_v2=true"};

// Requests logged after the first `from` that satisfy `pick`.
size_t count_requests(const Zelsim& zelsim, size_t from, const std::function<bool(const LoggedRequest&)>& pick) {
    const std::vector<LoggedRequest> all = zelsim.requests();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i) n += pick(all[i]) ? 1 : 0;
    return n;
}

bool unanswered(const LoggedRequest& r) { return r.status == 0; }

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The first 4096 bytes of the file, read in one request (direct I/O):
// the byte count or -errno.
ssize_t read_first_page(const std::string& path, char* into) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) return -errno;
    const ssize_t n = ::pread(fd, into, 4096, 0);
    const ssize_t r = n < 0 ? -errno : n;
    ::close(fd);
    return r;
}

class MountStall : public ::testing::Test {
protected:
    // Lays out the bucket through a mount of its own, then mounts it afresh
    // for the test, so that nothing of it is cached.
    void start(const std::function<void(ZelsimMount&)>& lay_out,
               const std::vector<std::string>& more_args = {}) {
        ASSERT_TRUE(zelsim_.started());
        {
            ZelsimMount writer(zelsim_);
            ASSERT_EQ(writer.start().status, 0) << writer.start().err << writer.log();
            lay_out(writer);
            ASSERT_TRUE(writer.unmount()) << writer.log();
        }
        std::vector<std::string> args = kStallMountArgs;
        args.insert(args.end(), more_args.begin(), more_args.end());
        mount_ = std::make_unique<ZelsimMount>(zelsim_, args);
        ASSERT_EQ(mount_->start().status, 0) << mount_->start().err << mount_->log();
    }

    // Switches the rules on and runs `op` with the request log and the
    // mount's log marked; the rules are cleared afterwards.
    void under_faults(const std::vector<FaultRule>& rules, const std::function<void()>& op) {
        for (const FaultRule& rule : rules) ASSERT_EQ(zelsim_.add_fault(rule), 200);
        request_mark_ = zelsim_.requests().size();
        log_mark_ = mount_->log().size();
        op();
        ASSERT_EQ(zelsim_.clear_faults(), 200);
    }

    size_t requests_since_mark(const std::function<bool(const LoggedRequest&)>& pick) const {
        return count_requests(zelsim_, request_mark_, pick);
    }
    std::string log_since_mark() const { return mount_->log().substr(log_mark_); }

    Zelsim zelsim_{mount_zelsim_args()};
    std::unique_ptr<ZelsimMount> mount_;
    size_t request_mark_ = 0;
    size_t log_mark_ = 0;
};

TEST_F(MountStall, AReadWhoseGetStallsAfterThreeBytesFailsAfterAtMostThreeGets) {
    const std::string large = byte_pattern(12 * kMiB), small = byte_pattern(3 * kMiB, 7);
    start([&](ZelsimMount& m) {
        ASSERT_TRUE(write_whole_file(m.path("large"), large));
        ASSERT_TRUE(write_whole_file(m.path("small"), small));
    });
    struct Case {
        const char* name;
        const std::string* bytes;
    };
    const std::vector<Case> cases = {
        // One refill of the block read, retried on its cut bodies.
        {"large", &large},
        // Read from its start, a file of less than a read-ahead chunk is
        // fetched whole first (cut bodies, retried); the read's own block is
        // then not asked for at all: its time is up.
        {"small", &small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Direct I/O: the kernel sends the read() as one request, with no
        // read-ahead of its own and no second try of the page.
        const int fd = ::open(mount_->path(c.name).c_str(), O_RDONLY | O_DIRECT);
        ASSERT_GE(fd, 0) << strerror(errno);
        alignas(4096) static char buf[4096];
        const std::string key_target = "http://demo.zel.test/" + std::string(c.name);
        under_faults({FaultRule("stall").method("GET").key_prefix(c.name).number("after_bytes", 3)}, [&] {
            errno = 0;
            EXPECT_EQ(::pread(fd, buf, sizeof(buf), 0), -1);
            // EIO after a body cut short; ETIMEDOUT when the time ran out
            // before an answer began, or before the read's own request.
            EXPECT_TRUE(errno == EIO || errno == ETIMEDOUT) << strerror(errno);
        });
        const size_t gets = requests_since_mark([&](const LoggedRequest& r) { return r.target == key_target; });
        EXPECT_GE(gets, 1u);
        EXPECT_LE(gets, kAttempts) << log_since_mark();
        EXPECT_EQ(occurrences(log_since_mark(), "fail to read file: /" + std::string(c.name) + ","), 1u)
            << log_since_mark();
        // The service answers again: so does the mount.
        ASSERT_EQ(::pread(fd, buf, sizeof(buf), 0), ssize_t(sizeof(buf))) << strerror(errno);
        EXPECT_EQ(std::string(buf, sizeof(buf)), c.bytes->substr(0, sizeof(buf)));
        ::close(fd);
    }
}

TEST_F(MountStall, AStatWhoseRequestsStallFailsAfterAtMostThreeUnansweredOnes) {
    start([](ZelsimMount& m) {
        ASSERT_TRUE(write_whole_file(m.path("file"), "bytes"));
        ASSERT_EQ(::mkdir(m.path("dir").c_str(), 0755), 0);
        ASSERT_TRUE(write_whole_file(m.path("dir/inside"), "x"));
    });
    struct Case {
        const char* name;
        std::vector<FaultRule> rules;
        mode_t type;
    };
    const std::vector<Case> cases = {
        {"file", {FaultRule("stall").method("HEAD")}, S_IFREG},
        // The HEAD answers on its third try that there is no such object,
        // and the listing that looks for the name as a directory stalls.
        {"dir", {FaultRule("stall").method("HEAD").count(2), FaultRule("stall").method("GET")}, S_IFDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mount_->path(c.name);
        under_faults(c.rules, [&] {
            struct stat st;
            errno = 0;
            EXPECT_EQ(::stat(path.c_str(), &st), -1);
            EXPECT_EQ(errno, ETIMEDOUT) << strerror(errno);
        });
        EXPECT_LE(requests_since_mark(unanswered), kAttempts) << log_since_mark();
        EXPECT_EQ(occurrences(log_since_mark(), "[lookup] fail to stat from cloud. path /" + std::string(c.name) + " "),
                  1u)
            << log_since_mark();
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    }
}

TEST_F(MountStall, AListingWhosePagesStallFailsAfterAtMostThreeUnansweredRequests) {
    start([](ZelsimMount& m) {
        ASSERT_EQ(::mkdir(m.path("many").c_str(), 0755), 0);
        for (int i = 0; i < kListedFiles; ++i) {
            ASSERT_TRUE(write_whole_file(m.path("many/f" + std::to_string(1000 + i)), "x"));
        }
    });
    const std::string dir = mount_->path("many");
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << strerror(errno);
    // Counts the entries of one listing of the directory; -errno when it fails.
    auto list = [&]() -> int {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return -errno;
        int n = 0;
        errno = 0;
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] == 'f' ? 1 : 0;
        const int e = errno;
        ::closedir(d);
        return e != 0 ? -e : n;
    };
    // The first page answers on its third try; the second stalls. Both are
    // fetched within the one kernel request that reads the directory.
    under_faults({FaultRule("stall").method("GET").count(2),
                  FaultRule("stall").method("GET").text("param", "continuation-token")},
                 [&] { EXPECT_EQ(list(), -ETIMEDOUT); });
    EXPECT_LE(requests_since_mark(unanswered), kAttempts) << log_since_mark();
    EXPECT_EQ(occurrences(log_since_mark(), "[readdir] fail to list /many from cloud"), 1u) << log_since_mark();
    EXPECT_EQ(list(), kListedFiles);
}

// Read-ahead chunks of other files whose GETs stall hold every refill slot,
// and more wait behind them: a read of another file neither waits for its
// own read-ahead chunk, which waits for a slot too, nor for a slot beyond
// what leaves it a try of its own. It sends its own GET and is answered.
TEST_F(MountStall, AReadBehindOtherFilesStalledChunksSendsItsOwnGetAndIsAnswered) {
    // Twice as many as there are slots: two rounds of stalled chunks.
    const std::vector<std::string> others = {"other1", "other2", "other3", "other4"};
    const std::string target = byte_pattern(8 * kMiB, 3);
    start(
        [&](ZelsimMount& m) {
            for (const std::string& name : others) {
                ASSERT_TRUE(write_whole_file(m.path(name), byte_pattern(8 * kMiB)));
            }
            ASSERT_TRUE(write_whole_file(m.path("target"), target));
        },
        // Two slots and chunks of 2 MiB, with room in the read pool for
        // every file's window; every read starts read-ahead of its chunk.
        {"--prefetch_concurrency=2", "--prefetch_chunks=60", "--prefetch_chunk_size=2097152",
         "--seq_read_detect_count=0"});
    alignas(4096) static char buf[4096];
    const std::string chunk_range = "bytes=0-" + std::to_string(2 * kMiB - 1);
    const auto stalled_chunk = [&](const LoggedRequest& r) {
        const std::string* range = r.header("Range");
        return r.status == 0 && r.target.starts_with("http://demo.zel.test/other") && range &&
               *range == chunk_range;
    };
    std::chrono::steady_clock::duration took{};
    ssize_t got = 0;
    under_faults({FaultRule("stall").method("GET").key_prefix("other")}, [&] {
        std::vector<std::thread> readers;
        for (const std::string& name : others) {
            readers.emplace_back([this, name] {
                alignas(4096) static thread_local char mine[4096];
                // Fails once its time is up: the service stalls.
                read_first_page(mount_->path(name), mine);
            });
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (requests_since_mark(stalled_chunk) < 2 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(requests_since_mark(stalled_chunk), 2u) << log_since_mark();
        // The other chunks queue for the slots meanwhile (this does not
        // decide the outcome).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto t0 = std::chrono::steady_clock::now();
        got = read_first_page(mount_->path("target"), buf);
        took = std::chrono::steady_clock::now() - t0;
        for (std::thread& t : readers) t.join();
    });
    ASSERT_EQ(got, 4096) << strerror(int(-got)) << log_since_mark();
    EXPECT_EQ(std::string(buf, 4096), target.substr(0, 4096));
    // Its own block, not a chunk that waited for a slot.
    const std::string block_range = "bytes=0-" + std::to_string(kMiB - 1);
    EXPECT_EQ(requests_since_mark([&](const LoggedRequest& r) {
                  const std::string* range = r.header("Range");
                  return r.target == "http://demo.zel.test/target" && range && *range == block_range;
              }),
              1u)
        << log_since_mark();
    // Three request time-outs of 1 s are the bound; far more is allowed for a
    // loaded machine.
    EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
