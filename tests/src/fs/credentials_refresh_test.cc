// The credentials refresher of a file system over the emulator: the first
// credentials come from the process before init returns, and stopping the
// file system while the refresher waits runs the process no more.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using keltan::objstore_from_keltan::testing::kKeyId;
using keltan::objstore_from_keltan::testing::kSecret;
using testing::TreeFs;

class CredentialsRefreshTest : public testing::ZelsimFsTest {
protected:
    // A credential process that counts its runs and prints the emulator's key pair.
    std::string write_script() {
        const std::string script = dir_ / "creds.sh";
        std::ofstream(script) << "#!/bin/sh\necho run >> " << (dir_ / "runs") << "\necho '{\"AccessKeyId\": \""
                              << kKeyId << "\", \"AccessKeySecret\": \"" << kSecret << "\"}'\n";
        ::chmod(script.c_str(), 0700);
        return script;
    }
    size_t runs() const {
        std::ifstream in(dir_ / "runs");
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    }

    ::TempDir dir_;
};

TEST_F(CredentialsRefreshTest, InitWaitsForTheFirstCredentialsAndTheStopEndsTheWait) {
    ZelFsOptions o;
    o.credential_process = write_script();
    o.credential_refresh_interval = 3600;
    o.enable_admin_server = false;
    TreeFs& fs = make_fs(o);
    ASSERT_EQ(fs.init(), 0);
    EXPECT_EQ(runs(), 1u);
    // The bucket check went out with the process's pair on the refresher's own store.
    EXPECT_EQ(log.count(ALOG_ERROR, "fail to validate credentials"), 0u);
    fs.stop_background_threads();
    EXPECT_EQ(runs(), 1u);
}

}  // namespace
}  // namespace ZelFileSystem
