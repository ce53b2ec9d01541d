#pragma once
// A disk cache as the mount builds it: a cache directory on a tmpfs the test
// mounts (trusted attributes work there whatever the root file system), the
// disk-cache executors of either engine with their directory environment,
// and a read pool. The test thread is a runtime vCPU without a libaio
// context, so with libaio every cache call must hop to an executor.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "keltan/executor.h"
#include "src/common/bg_vcpu_env.h"
#include "src/common/zelfs_log.h"
#include "src/fs/read/disk_cache.h"
#include "src/fs/read/disk_cache_env.h"
#include "src/fs/read/mem_pool.h"
#include "tests/keltan/common/alog_test_util.h"
#include "tests/keltan/fs/runtime_scope.h"
#include "tests/keltan/fs/temp_dir.h"

namespace ZelFileSystem::testing {

inline constexpr uint64_t kMiB = uint64_t(1) << 20;
inline constexpr int32_t kPsync = 0;
inline constexpr int32_t kLibaio = 1;

// A tmpfs of `size` mounted on a fresh directory, unmounted lazily at the end.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& options = "size=256m") {
        path_ = dir_ / "mnt";
        ::mkdir(path_.c_str(), 0700);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~TmpfsMount() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    TempDir dir_;
    std::string path_;
    bool mounted_ = false;
};

// The disk-cache executors of one engine and their directory environment.
inline std::unique_ptr<BGVCpuDiskCacheEnv> make_disk_cache_env(int32_t engine, uint32_t executors = 2) {
    auto env = std::make_unique<BGVCpuDiskCacheEnv>();
    const int io_flags = engine == kLibaio ? int(keltan::INIT_IO_LIBAIO) : 0;
    for (uint32_t i = 0; i < (engine == kLibaio ? executors : 1); ++i) {
        env->add_executor(new keltan::Executor(int(keltan::INIT_EVENT_EPOLL), io_flags, keltan::KeltanOptions{},
                                               keltan::ExecutorQueueOption{16, 1024}));
    }
    return env;
}

inline DiskCacheOptions disk_cache_options(const std::string& dir, int32_t engine, uint64_t available = kMiB) {
    return {dir, 1, kMiB, engine, available};
}

inline std::string xattr_of(const std::string& path, const char* name = kSourceKeyXattr) {
    char buf[4096];
    const ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof(buf));
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// The lines of one level that hold the message (an errno may follow it).
inline size_t count_lines(CaptureLogOutput& capture, int level, const std::string& message) {
    size_t n = 0;
    for (const auto& line : capture.lines()) {
        if (line.level == level && line.text.find(message) != std::string::npos) ++n;
    }
    return n;
}

// The bytes of the test object at an offset.
inline char object_byte(uint64_t offset, char version = 'a') {
    return char(version + (offset * 7 + offset / 4096) % 23);
}

}  // namespace ZelFileSystem::testing
