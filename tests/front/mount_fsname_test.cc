// The file-system name of a mount carries the bucket prefix and the
// endpoint as the user gave them, commas and backslashes included; it never
// adds a mount option of its own: every mount is nosuid and nodev, read-write
// unless --ro, of type fuse.zelfs2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/front/hdfs_mount.h"
#include "tests/front/zelsim_mount.h"

namespace {

using zelfs::testing::kMorvasdkLibraryDir;
using zelfs::testing::mount_key_env;
using zelfs::testing::mount_zelsim_args;
using zelfs::testing::Zelsim;
using zelfs::testing::zelsim_store_args;
using zelfs::testing::ZelsimMount;

// What /proc/self/mountinfo says of the mount at `path`.
struct MountInfo {
    std::string options;  // per mount: rw, nosuid...
    std::string type;
    std::string source;  // as the kernel writes it: a backslash as \134
};

MountInfo mount_info(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    MountInfo found;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, word;
        fields >> id >> parent >> device >> root >> point >> options;
        if (point != path) continue;
        while (fields >> word && word != "-") {
        }
        found.options = options;
        fields >> found.type >> found.source;
    }
    return found;
}

bool has_option(const std::string& list, const std::string& option) {
    return ("," + list + ",").find("," + option + ",") != std::string::npos;
}

}  // namespace

TEST(MountFsname, CommasAndBackslashesInThePrefixOrEndpointAddNoMountOption) {
    Zelsim zelsim(mount_zelsim_args());
    ASSERT_TRUE(zelsim.started());
    TempDir hdfs_data;
    struct Case {
        std::vector<std::string> store_args;
        std::vector<std::string> env;
        std::string source;
    };
    const auto prefixed = [&](const std::string& prefix) {
        std::vector<std::string> args = zelsim_store_args(zelsim);
        args.push_back("--zel_bucket_prefix=" + prefix);
        return args;
    };
    std::vector<std::string> hdfs_env = mount_key_env();
    hdfs_env.push_back(std::string("LD_LIBRARY_PATH=") + kMorvasdkLibraryDir);
    const Case cases[] = {
        {prefixed("pp,suid,dev"), mount_key_env(), "demo.zel.test:/pp,suid,dev"},
        {prefixed("pp,ro"), mount_key_env(), "demo.zel.test:/pp,ro"},
        {prefixed("pp,subtype=evil"), mount_key_env(), "demo.zel.test:/pp,subtype=evil"},
        {prefixed("pp,"), mount_key_env(), "demo.zel.test:/pp,"},
        // libfuse reads a backslash before three octal digits as a byte.
        {prefixed("p\\054suid"), mount_key_env(), "demo.zel.test:/p\\134054suid"},
        {{"--zel_bucket=b", "--zel_endpoint=x,suid,dev,y.hdfs.zel-cloud.test",
          "--zel_hdfs_client_options=fs.zel.local.dir=" + hdfs_data.path()},
         hdfs_env,
         "b.x,suid,dev,y.hdfs.zel-cloud.test:/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store_args[1] + " " + c.store_args.back());
        ZelsimMount mount(c.store_args, {}, c.env);
        ASSERT_EQ(mount.start().status, 0) << mount.start().err << mount.log();
        const MountInfo info = mount_info(mount.path());
        EXPECT_EQ(info.source, c.source);
        EXPECT_EQ(info.type, "fuse.zelfs2");
        EXPECT_TRUE(has_option(info.options, "rw")) << info.options;
        EXPECT_TRUE(has_option(info.options, "nosuid")) << info.options;
        EXPECT_TRUE(has_option(info.options, "nodev")) << info.options;
        EXPECT_TRUE(mount.unmount()) << mount.log();
    }
}
