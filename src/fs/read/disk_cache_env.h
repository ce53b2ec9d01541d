#pragma once
// The cache directory of the disk cache: made if missing, opened as a local
// file system with the configured I/O engine, proved to keep extended
// attributes in the trusted namespace (the cache files are tagged with their
// source keys), and turned into the full-file cached file system whose pool
// holds the cache files.

#include <cstdint>
#include <string>

#include "keltan/common/iovector.h"
#include "keltan/fs/cache/cached_fs.h"
#include "keltan/fs/filesystem.h"
#include "src/common/bg_vcpu_env.h"

namespace ZelFileSystem {

class DiskCacheEnv {
public:
    static constexpr char kProbeDir[] = "/tmp";
    static constexpr char kProbeFile[] = "/tmp/.zelfs2_xattr_probe";
    static constexpr char kProbeXattr[] = "trusted.zelfs2.xattr_probe";
    static constexpr char kProbeValue[] = "test/123_456";

    explicit DiskCacheEnv(const DiskCacheOptions& options);
    ~DiskCacheEnv();
    DiskCacheEnv(const DiskCacheEnv&) = delete;
    DiskCacheEnv& operator=(const DiskCacheEnv&) = delete;

    // Must run on a runtime thread (the pool's eviction timer lives on its
    // vCPU): 0, or -1 after logging why, with nothing left built.
    int init();
    // Sets the probe attribute on a probe file (removed again unless it was
    // there before); a symbolic link in its place fails the probe.
    bool probe_xattr_support(keltan::fs::IFileSystem* fs, keltan::fs::IFileSystemXAttr* xattr_fs);

    keltan::fs::ICachedFileSystem* cached_fs() const { return cached_fs_; }
    keltan::fs::IFileSystemXAttr* local_xattr_fs() const { return local_xattr_fs_; }
    const std::string& dir() const { return dir_; }

private:
    // The cache directory and its missing parents; the directory itself is
    // made private to the mount's user, an existing one is left as it is.
    int make_cache_dir();
    // Holds the cache directory for this environment's life: two mounts over
    // one directory would each evict files the other is reading and filling.
    int lock_cache_dir();

    std::string dir_;
    uint64_t capacity_gb_;
    uint64_t refill_unit_;
    int32_t io_engine_;
    uint64_t available_space_;
    keltan::fs::ICachedFileSystem* cached_fs_ = nullptr;
    keltan::fs::IFileSystemXAttr* local_xattr_fs_ = nullptr;
    IOAlloc* allocator_ = nullptr;
    int dir_fd_ = -1;  // the locked cache directory
};

}  // namespace ZelFileSystem
