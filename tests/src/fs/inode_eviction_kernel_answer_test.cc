// What the kernel's answers to the reverse notifications of inode eviction do
// on a real mount: an entry the kernel does not hold counts as done, while a
// kernel without the notification or a device that is gone turns eviction
// off for good. No kernel can be made to answer ENOSYS or EBADF on demand, so
// the test binary stands in front of libfuse's notification and answers for
// the kernel while a test asks it to; otherwise the kernel answers.

#define FUSE_USE_VERSION 312
#include <dlfcn.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/fuse_mount.h"
#include "tests/support/process_end.h"

namespace {

// 0: the kernel answers; else the answer given in its place.
std::atomic<int> standing_answer{0};
std::atomic<int> answered{0};

}  // namespace

extern "C" int fuse_lowlevel_notify_inval_entry(fuse_session* se, fuse_ino_t parent, const char* name,
                                                size_t namelen) {
    using Notify = int (*)(fuse_session*, fuse_ino_t, const char*, size_t);
    static const Notify kernel = reinterpret_cast<Notify>(dlsym(RTLD_NEXT, "fuse_lowlevel_notify_inval_entry"));
    const int answer = standing_answer.load();
    if (answer == 0) return kernel(se, parent, name, namelen);
    ++answered;
    return answer;
}

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::FuseMount;
using zelfs::testing::wait_until;

class InodeEvictionKernelAnswerTest : public testing::ZelsimFsTest {
protected:
    void TearDown() override {
        standing_answer.store(0);
        ZelsimFsTest::TearDown();
    }
    // Past a limit of one inode, every tick of `interval_ms` has entries to drop.
    TreeFs& started_fs(uint64_t interval_ms) {
        for (const char* name : {"a", "b", "c"}) put(name);
        ZelFsOptions o;
        o.enable_admin_server = false;
        o.inode_cache_eviction_threshold = 1;
        o.inode_cache_eviction_interval_ms = interval_ms;
        TreeFs& fs = make_fs(o);
        EXPECT_EQ(fs.init(), 0);
        return fs;
    }
};

// ENOENT, from the kernel itself: it did not hold the entry. No log, no
// error; a held entry is dropped with 0 too.
TEST_F(InodeEvictionKernelAnswerTest, AnEntryTheKernelDoesNotHoldCountsAsDropped) {
    TreeFs& fs = make_fs({});
    put("held");
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    struct stat st;
    ASSERT_EQ(::stat(mnt.path("held").c_str(), &st), 0);
    const std::string absent = "never-looked-up", held = "held";
    EXPECT_EQ(fs.reverse_invalidate_kernel_entry({kMountPointNodeId, 999, absent}), 0);
    EXPECT_EQ(fs.reverse_invalidate_kernel_entry({kMountPointNodeId, st.st_ino, held}), 0);
    EXPECT_FALSE(logged("fuse_lowlevel_notify_inval_entry"));
    EXPECT_FALSE(logged("fuse mountpoint is already unmounted!"));
}

// Each answer in its turn: ENOSYS and EBADF end the pass that met them and
// every later tick asks nothing; ENOENT and other errors leave the passes
// running, each handing on every entry it chose.
TEST_F(InodeEvictionKernelAnswerTest, NoSupportOrAGoneDeviceTurnsEvictionOffForGood) {
    struct Case {
        int answer;
        bool off;
        const char* warning;  // logged by the answer that turns eviction off
    };
    const std::vector<Case> cases = {
        {-ENOSYS, true, "fuse_lowlevel_notify_inval_entry are not supported!"},
        {-EBADF, true, "fuse mountpoint is already unmounted!"},
        {-ENOENT, false, nullptr},
        {-EIO, false, nullptr},
    };
    constexpr uint64_t kIntervalMs = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        TreeFs& fs = started_fs(kIntervalMs);
        FuseMount mnt(&fs);
        ASSERT_TRUE(mnt.ok());
        const size_t passes_before = log.count(ALOG_INFO, "drop_cached_inodes scan cost ");
        answered.store(0);
        standing_answer.store(c.answer);
        struct stat st;
        for (const char* name : {"a", "b", "c"}) ASSERT_EQ(::stat(mnt.path(name).c_str(), &st), 0) << name;
        ASSERT_TRUE(wait_until([] { return answered.load() >= 1; }, 60));
        if (c.off) {
            EXPECT_TRUE(wait_until([&] { return log.count(ALOG_WARN, c.warning) == 1; }, 10));
            // Many intervals later, still the one notification.
            ::usleep(20 * kIntervalMs * 1000);
            EXPECT_EQ(answered.load(), 1);
            EXPECT_EQ(log.count(ALOG_INFO, "drop_cached_inodes scan cost "), passes_before);
        } else {
            // Passes go on: one finishes (the answer counts as done or is
            // only logged) and the next tick asks again.
            EXPECT_TRUE(wait_until(
                [&] { return log.count(ALOG_INFO, "drop_cached_inodes scan cost ") >= passes_before + 2; }, 60));
            EXPECT_GE(answered.load(), 2);
        }
        fs.stop_background_threads();
        standing_answer.store(0);
    }
}

}  // namespace
}  // namespace ZelFileSystem
