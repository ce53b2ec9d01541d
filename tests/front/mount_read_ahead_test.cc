/*
 * Checks how a mount's device number is found in mountinfo text, using a fixed table, and which
 * error comes back when the read-ahead is set for a path where nothing is mounted.
 */
#include "front/mount_read_ahead.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lines in the form of /proc/self/mountinfo.
const std::string kMountinfo =
    "22 1 252:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "40 22 0:44 / /mnt/a rw,nosuid,nodev,relatime shared:20 - fuse.zelfs2 b.zel.test:/ rw,user_id=0,group_id=0\n"
    "41 22 0:45 / /mnt/with\\040space rw,relatime shared:21 - fuse.zelfs2 b.zel.test:/ rw,user_id=0,group_id=0\n"
    "42 40 0:46 / /mnt/a rw,relatime shared:22 - fuse.zelfs2 c.zel.test:/ rw,user_id=0,group_id=0\n"
    "43 22 0:47 / /mnt/back\\134slash rw,relatime shared:23 - fuse.zelfs2 d.zel.test:/ rw,user_id=0,group_id=0";

// The table lists /mnt/a twice, as 0:44 and then 0:46, and stopping at the first match would give
// the covered mount. Paths match whole, so /mnt gives an empty string although other mount points
// begin with it.
TEST(MountReadAheadTest, TheDeviceIsTheLastMountAtThePath) {
    struct Case {
        std::string mountpoint;
        std::string device;
    };
    const Case cases[] = {
        {"/mnt/a", "0:46"},  // mounted over an earlier one
        {"/mnt/with space", "0:45"},
        {"/mnt/back\\slash", "0:47"},  // the last line has no newline
        {"/", "252:0"},
        {"/mnt", ""},
        {"/mnt/a/", ""},
        {"/mnt/with\\040space", ""},  // the escaped form is not the path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mountpoint);
        EXPECT_EQ(mount_device_of(kMountinfo, c.mountpoint), c.device);
    }
    EXPECT_EQ(mount_device_of("", "/"), "");
}

TEST(MountReadAheadTest, APathThatIsNoMountIsNotFound) {
    // The error number is the return value itself, not -1 with errno set.
    EXPECT_EQ(set_mount_read_ahead("/no/such/mount/point", 64 << 20), ENOENT);
}

}  // namespace
