// Listing pages that say more entries follow but name no next marker, met
// through a real FUSE mount of a bucket on the emulator: every program that
// lists the directory fails with EIO rather than taking the first page for
// the whole directory, and a directory rename fails having moved nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/src/fs/zelsim_fs_fixture.h"
#include "tests/support/call_errno.h"
#include "tests/support/file_bytes.h"
#include "tests/support/fuse_mount.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;
using zelfs::testing::err;
using zelfs::testing::FaultRule;
using zelfs::testing::FuseMount;
using zelfs::testing::run_shell;
using zelfs::testing::shell_quoted;

constexpr int kPage = 100;
constexpr int kObjects = 3 * kPage;

class CutListingMountTest : public testing::ZelsimFsTest {};

TEST_F(CutListingMountTest, ProgramsThatListFailAndNothingMoves) {
    std::vector<std::string> keys = {"d/"};
    for (int i = 0; i < kObjects; ++i) keys.push_back("d/o" + std::to_string(1000 + i));
    for (const std::string& key : keys) put(key, key.ends_with('/') ? "" : "v");
    TreeFs& fs = make_fs({}, 2, kPage);
    FuseMount mnt(&fs);
    ASSERT_TRUE(mnt.ok());
    struct stat st {};
    ASSERT_EQ(err(::stat(mnt.path("d").c_str(), &st)), 0);
    const std::string d = shell_quoted(mnt.path("d")), e = shell_quoted(mnt.path("e"));
    const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"ls", "ls " + d + " > /dev/null"},
        {"ls -l", "ls -l " + d + " > /dev/null"},
        {"find", "find " + d + " > /dev/null"},
        {"mv of the directory", "mv " + d + " " + e},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(zelsim->add_fault(FaultRule("missing_next_marker").method("GET")), 200);
        EXPECT_NE(run_shell(c.line + " 2>/dev/null"), 0);
        ASSERT_EQ(zelsim->clear_faults(), 200);
        EXPECT_EQ(bucket_keys(), keys);
        EXPECT_EQ(err(::stat(mnt.path("e").c_str(), &st)), ENOENT);
    }
    EXPECT_TRUE(logged("is truncated but names no "));
}

}  // namespace
}  // namespace ZelFileSystem
