// SIGTERM ends a mount whatever is in flight. Once the session loop has
// ended, the kernel's requests that no worker reads stay unanswered until
// the connection ends; a lookup among them holds its directory's lock, and
// inode eviction's notification to the kernel waits for that lock. The
// teardown must not wait for such a notification before the connection is
// ended, or the process never exits.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/front/zelsim_mount.h"
#include "tests/support/file_bytes.h"

namespace {

using zelfs::testing::FaultRule;
using zelfs::testing::mount_zelsim_args;
using zelfs::testing::mounts_line;
using zelfs::testing::process_ended;
using zelfs::testing::wait_until;
using zelfs::testing::write_whole_file;
using zelfs::testing::Zelsim;
using zelfs::testing::ZelsimMount;

// Twice the eviction threshold: every tick asks the kernel to drop entries.
constexpr int kFiles = 40;

}  // namespace

TEST(MountSignalTeardown, SigtermEndsAMountWhoseEvictionWaitsForALookupInFlight) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    ZelsimMount mount(zelsim, {"--inode_cache_eviction_threshold=20", "--inode_cache_eviction_interval_ms=20",
                               "--zel_request_timeout_ms=2000"});
    ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
    ASSERT_GT(mount.daemon_pid(), 0);
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(write_whole_file(mount.path("f" + std::to_string(i)), "x"));

    // Lookups in the root without pause: of the files, whose entries the
    // eviction drops, and of a name that is not there.
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    struct Joined {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joined() {
            stop.store(true);
            for (auto& t : threads) t.join();
        }
    } joined{stop, callers};
    callers.emplace_back([&] {
        struct stat st;
        for (int i = 0; !stop.load(); i = (i + 1) % kFiles) {
            ::stat(mount.path("f" + std::to_string(i)).c_str(), &st);
            ::stat(mount.path("missing").c_str(), &st);
        }
    });
    // One lookup whose HEAD the service never answers keeps a worker busy
    // for its time budget while the mount ends.
    ASSERT_EQ(zelsim.add_fault(FaultRule("stall").method("HEAD").key_prefix("stalled")), 200);
    callers.emplace_back([&] {
        struct stat st;
        ::stat(mount.path("stalled").c_str(), &st);
    });
    const auto head_sent = [&] {
        for (const auto& r : zelsim.requests()) {
            if (r.method == "HEAD" && contains(r.target, "/stalled?")) return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_until(head_sent));
    ASSERT_TRUE(wait_until([&] { return contains(mount.log(), "drop_cached_inodes"); })) << mount.log();

    ASSERT_EQ(::kill(mount.daemon_pid(), SIGTERM), 0);
    const bool ended = wait_until([&] { return process_ended(mount.daemon_pid()); });
    EXPECT_TRUE(ended) << "the mount still runs after SIGTERM";
    // What the teardown should have done: the lookups and the notification
    // end with the connection.
    if (!ended) ::umount2(mount.path().c_str(), MNT_FORCE | MNT_DETACH);
    EXPECT_EQ(mounts_line(mount.path()), "");
}
