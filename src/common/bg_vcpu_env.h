#pragma once
// Background vCPUs that run the mount's store calls. FUSE workers must not
// wait on the network themselves: each store call is performed on one of a
// few executors, picked round-robin, so that many HTTP requests wait together
// in the event engine of one vCPU. Each executor has its own store, built,
// used and destroyed on that executor's vCPU.

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "keltan/executor.h"
#include "keltan/thread/vcpu.h"
#include "store/obj_store.h"

namespace ZelFileSystem {

class BGVCpuObjStoreEnv {
public:
    // One entry; the environment keeps ownership.
    struct EnvContext {
        keltan::Executor* executor;
        IObjStore* store;
        keltan::vcpu_base* vcpu;
    };

    BGVCpuObjStoreEnv() = default;
    // Destroys store i by a task on executor i, then executor i, in entry order.
    ~BGVCpuObjStoreEnv();
    BGVCpuObjStoreEnv(const BGVCpuObjStoreEnv&) = delete;
    BGVCpuObjStoreEnv& operator=(const BGVCpuObjStoreEnv&) = delete;

    // Set-up only, from one thread: takes ownership of both; the store must
    // have been created on the executor. Records the executor's vCPU.
    void add_obj_store_env(keltan::Executor* executor, IObjStore* store);

    // The round-robin pick; any thread, any time after set-up.
    EnvContext get_obj_store_env_next() {
        const uint64_t i = next_.fetch_add(1, std::memory_order_relaxed) % count_;
        return get_obj_store_env(i);
    }

    EnvContext get_obj_store_env(size_t i) const { return {executors_[i], stores_[i], vcpus_[i]}; }
    uint32_t count() const { return count_; }

    // The entry whose executor runs on vcpu: a task migrated to a picked
    // vCPU finds its store this way. 0 for a vCPU that is not an executor's.
    uint32_t get_index_of_vcpu(const keltan::vcpu_base* vcpu) const;

    // The store of the vCPU the calling keltan thread runs on, looked up once
    // per OS thread: tasks moved onto a store vCPU use that vCPU's store.
    IObjStore* store_of_current_vcpu() const;

private:
    std::vector<IObjStore*> stores_;
    std::vector<keltan::Executor*> executors_;
    std::vector<keltan::vcpu_base*> vcpus_;
    std::unordered_map<const keltan::vcpu_base*, uint32_t> vcpu_index_;
    std::atomic<uint64_t> next_{0};
    uint32_t count_ = 0;
};

// What the disk cache is built from, filled at start-up from the options.
struct DiskCacheOptions {
    std::string dir;
    uint64_t capacity_gb = 0;
    uint64_t refill_unit = 0;
    int32_t io_engine = 0;  // 0 psync, 1 libaio
    uint64_t available_space = 0;  // bytes to keep free on the disk
};

class DiskCacheEnv;

// The executors that do the disk cache's file I/O, and the cache directory's
// environment, built and destroyed on the first of them.
class BGVCpuDiskCacheEnv {
public:
    BGVCpuDiskCacheEnv() = default;
    // Destroys the directory environment on the first executor, ends each
    // executor's libaio context (libaio only), then stops the executors.
    ~BGVCpuDiskCacheEnv();
    BGVCpuDiskCacheEnv(const BGVCpuDiskCacheEnv&) = delete;
    BGVCpuDiskCacheEnv& operator=(const BGVCpuDiskCacheEnv&) = delete;

    // Set-up only, before init: takes ownership.
    void add_executor(keltan::Executor* executor) { executors_.push_back(executor); }
    // Builds the directory environment on the first executor: 0, -1 without
    // executors, or the environment's failure (errno with it).
    int init(const DiskCacheOptions& options);

    // The rotation the disk cache spreads its file I/O with.
    keltan::Executor* next_executor() {
        return executors_[next_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
    }
    int32_t io_engine() const { return io_engine_; }
    DiskCacheEnv* disk_cache_env() const { return disk_cache_env_; }

private:
    int32_t io_engine_ = 1;
    DiskCacheEnv* disk_cache_env_ = nullptr;
    std::vector<keltan::Executor*> executors_;
    std::atomic<uint64_t> next_{0};
};

// The background environments handed to the file system; the disk-cache one
// is null without a cache directory.
struct BackgroundVCpuEnv {
    BGVCpuObjStoreEnv* obj_store_env = nullptr;
    BGVCpuDiskCacheEnv* disk_cache_env = nullptr;
};

// Made at start-up, destroyed after the file system.
extern BackgroundVCpuEnv g_bg_vcpu_env;

}  // namespace ZelFileSystem
