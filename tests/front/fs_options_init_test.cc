/*
 * Tests how command-line flags become mount options, memory limits and store credentials,
 * including combinations refused with -EINVAL. The option tests set flags by name and pass a fresh
 * ZelFsOptions to init_fs_options, while the memory and credential tests call their functions
 * directly. Flags are process-wide, so within one test each set() adds to the earlier ones, and
 * the shared fixture undoes them between tests. Machine memory comes from a meminfo file written
 * to a temporary directory, so results don't depend on the host.
 */
#include "front/fs_options_init.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "front/zel_credentials.h"
#include "options/zelfs_flags.h"
#include "tests/front/run_zelfs.h"

using ZelFileSystem::ZelFsOptions;

namespace {

// Sets flags by name for one test and puts every flag back afterwards.
class FlagsTest : public ::testing::Test {
protected:
    // Saves all flags when the fixture is built and restores them when it is destroyed, which
    // gtest does around each test.
    google::FlagSaver saver_;
    // gflags returns an empty string for an unknown flag or a value it can't parse, so a misspelt
    // name fails here. The assertion leaves only this helper; the test body goes on.
    static void set(const char* name, const std::string& value) {
        ASSERT_FALSE(google::SetCommandLineOption(name, value.c_str()).empty()) << name << "=" << value;
    }
};

std::string meminfo(const TempDir& dir, const std::string& text) {
    const std::string path = dir.sub("meminfo");
    std::ofstream(path) << text;
    return path;
}

}  // namespace

using InitFsOptions = FlagsTest;

TEST_F(InitFsOptions, CopiesAndDerives) {
    set("zel_endpoint", "http://127.0.0.1:1");
    set("upload_buffer_size", "1536K");
    set("total_mem_limit", "8G");
    set("prefetch_concurrency", "16");
    set("prefetch_concurrency_per_file", "64");
    set("dir_mode", "0750");
    ZelFsOptions options;
    ASSERT_EQ(init_fs_options(&options), 0);
    // 1536K is 1572864 bytes and is rounded up to 2 MiB. The 3M below stays 3145728, so the
    // rounding is to whole MiB, not to a power of two.
    EXPECT_EQ(options.upload_buffer_size, 2097152u);
    // The 64 asked for per file is capped by the overall prefetch_concurrency of 16.
    EXPECT_EQ(options.prefetch_concurrency_per_file, 16);
    EXPECT_EQ(options.dir_mode, 0750u);
    EXPECT_EQ(options.uid, getuid());
    EXPECT_EQ(options.gid, getgid());
    EXPECT_EQ(options.backend_type, ZelFsOptions::kObjStoreBackend);

    set("uid", "0");
    set("upload_buffer_size", "3M");
    ZelFsOptions again;
    ASSERT_EQ(init_fs_options(&again), 0);
    // An explicit 0 means root and must not be mistaken for a flag left unset.
    EXPECT_EQ(again.uid, 0u);
    EXPECT_EQ(again.upload_buffer_size, 3145728u);
}

TEST_F(InitFsOptions, MemoryCacheChunks) {
    set("zel_endpoint", "http://127.0.0.1:1");
    set("total_mem_limit", "8G");
    struct Case {
        const char* cache;
        int result;
        int chunks;
    };
    // 20M gives two whole chunks; 4M is refused rather than accepted as a cache with no chunks.
    for (const Case& c : {Case{"20M", 0, 2}, Case{"4M", -EINVAL, 0}}) {
        set("memory_data_cache_size", c.cache);
        ZelFsOptions options;
        EXPECT_EQ(init_fs_options(&options), c.result) << c.cache;
        if (c.result == 0) {
            EXPECT_EQ(options.prefetch_chunks, c.chunks);
            EXPECT_TRUE(options.share_fd_read_buffer);
        }
    }
}

TEST_F(InitFsOptions, RandomWriteModeAndFreeSpace) {
    TempDir dir;
    set("zel_endpoint", "http://127.0.0.1:1");
    set("total_mem_limit", "64G");
    set("temp_dir", dir.path());
    set("temp_dir_free_bytes", "64M");
    ZelFsOptions options;
    ASSERT_EQ(init_fs_options(&options), 0);
    // With temp_dir set and no upload_concurrency given, 8 is used; the explicit 32 below is kept.
    EXPECT_EQ(options.upload_concurrency, 8u);

    set("upload_concurrency", "32");
    set("temp_dir_free_bytes", "1P");
    ZelFsOptions full;
    // No ordinary disk has 1P free, so init fails, yet upload_concurrency has been filled in by
    // then.
    EXPECT_EQ(init_fs_options(&full), -EINVAL);
    EXPECT_EQ(full.upload_concurrency, 32u);
}

TEST_F(InitFsOptions, HdfsDefaults) {
    set("zel_endpoint", "nn.hdfs.zel-cloud.test");
    ZelFsOptions options;
    ASSERT_EQ(init_fs_options(&options), 0);
    // The backend is chosen from the endpoint alone; no other flag is set here.
    EXPECT_EQ(options.backend_type, ZelFsOptions::kHdfsBackend);
    EXPECT_EQ(options.upload_buffer_size, 1048576u);
    EXPECT_EQ(options.kernel_readdir_cache_timeout, 60);
    EXPECT_TRUE(options.enable_symlink);

    set("enable_symlink", "false");
    set("fuse_entry_timeout", "7");
    ZelFsOptions given;
    ASSERT_EQ(init_fs_options(&given), 0);
    EXPECT_FALSE(given.enable_symlink);
    // The readdir cache timeout follows fuse_entry_timeout when that is given, instead of the 60
    // above.
    EXPECT_EQ(given.kernel_readdir_cache_timeout, 7);

    set("temp_dir", "/tmp");
    ZelFsOptions staged;
    // A temp_dir is refused with the HDFS backend.
    EXPECT_EQ(init_fs_options(&staged), -EINVAL);
}

using MemoryPlan = FlagsTest;

TEST_F(MemoryPlan, LimitFromMachineMemory) {
    TempDir dir;
    struct Case {
        std::string meminfo;
        const char* limit;
        const char* cache;
        int result;
        uint32_t upload_concurrency;  // 64 when no plan ran
    };
    // 8 GiB machine without a limit: 4 GiB - 64 MiB planned; 32 GiB: no plan.
    const Case cases[] = {
        {"MemFree: 1 kB\nMemTotal:       8388608 kB\n", "0", "0", 0, 0},
        {"MemTotal: 33554432 kB\n", "0", "0", 0, 64},
        {"MemFree: 1 kB\n", "0", "0", 0, 64},
        {"MemTotal: 8388608 kB\n", "64M", "0", 0, 0},
    };
    for (const auto& c : cases) {
        set("total_mem_limit", c.limit);
        set("memory_data_cache_size", c.cache);
        ZelFsOptions options;
        EXPECT_EQ(adjust_fs_options_with_mem_limit(&options, meminfo(dir, c.meminfo).c_str()), c.result);
        // A 0 in the table means a plan ran, and then only a value below 64 is required, not an
        // exact one.
        if (c.upload_concurrency) {
            EXPECT_EQ(options.upload_concurrency, c.upload_concurrency) << c.meminfo;
        } else {
            EXPECT_LT(options.upload_concurrency, 64u) << c.meminfo;
        }
    }
    EXPECT_EQ(get_sys_total_memory(dir.sub("none").c_str()), -1);
    // The kB figure is returned in bytes: 2 * 1024 = 2048. An unreadable file gives -1.
    EXPECT_EQ(get_sys_total_memory(meminfo(dir, "MemTotal:  2 kB\n").c_str()), 2048);
}

using Credentials = FlagsTest;

TEST_F(Credentials, Precedence) {
    setenv("ZEL_ACCESS_KEY_ID", "env-id", 1);
    setenv("ZEL_ACCESS_KEY_SECRET", "env-secret", 1);
    take_environment_secrets();
    EXPECT_EQ(getenv("ZEL_ACCESS_KEY_ID"), nullptr);
    EXPECT_EQ(getenv("ZEL_ACCESS_KEY_SECRET"), nullptr);
    set("zel_access_key_id", "flag-id");
    // Only the id flag is set, so the environment's pair is used whole; an id and a secret from
    // different sources are never mixed here.
    auto keys = get_zel_credentials();
    EXPECT_EQ(keys.key_id, "env-id");
    EXPECT_EQ(keys.secret, "env-secret");

    set("zel_access_key_secret", "flag-secret");
    keys = get_zel_credentials();
    EXPECT_EQ(keys.key_id, "flag-id");
    EXPECT_EQ(select_store_credentials(false, &keys), 0);
    EXPECT_EQ(keys.secret, "flag-secret");

    set("vro_role", "role");
    EXPECT_EQ(select_store_credentials(false, &keys), 0);
    // A role replaces static keys, so the pair passed in is cleared.
    EXPECT_TRUE(keys.key_id.empty() && keys.secret.empty());

    set("vro_role", "");
    ZelKeyPair none;
    // An empty pair with no role is an error unless the first argument is true.
    EXPECT_EQ(select_store_credentials(false, &none), -EINVAL);
    EXPECT_EQ(select_store_credentials(true, &none), 0);
    // The taken pair outlives the environment variables and the flag saver doesn't cover it; this
    // second call runs with both variables unset.
    take_environment_secrets();
}
