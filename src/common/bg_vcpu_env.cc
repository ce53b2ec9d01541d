/*
 * Keeps work on the vCPU that owns it by handing lambdas to executors. Object stores are paired
 * with executors at set-up, and a task finds its store again through the vCPU it runs on. The
 * disk-cache half builds its directory environment on the first executor, after each executor has
 * had its libaio set-up when that engine is chosen, and teardown runs in the reverse order.
 */
#include "src/common/bg_vcpu_env.h"

#include "keltan/fs/aio_wrapper.h"
#include "keltan/thread/thread.h"
#include "src/fs/read/disk_cache_env.h"

namespace ZelFileSystem {

BackgroundVCpuEnv g_bg_vcpu_env;

void BGVCpuObjStoreEnv::add_obj_store_env(keltan::Executor* executor, IObjStore* store) {
    executors_.push_back(executor);
    stores_.push_back(store);
    // The lambda runs on the executor, so CURRENT there is a keltan thread of its vCPU, not the
    // caller's.
    keltan::vcpu_base* vcpu = executor->perform([] { return keltan::CURRENT->vcpu; });
    vcpus_.push_back(vcpu);
    // The index is the position just filled: the second pair added gets 1. A vCPU already in the
    // map keeps its first index.
    vcpu_index_.emplace(vcpu, uint32_t(vcpus_.size() - 1));
    count_ = uint32_t(executors_.size());
}

uint32_t BGVCpuObjStoreEnv::get_index_of_vcpu(const keltan::vcpu_base* vcpu) const {
    auto it = vcpu_index_.find(vcpu);
    return it == vcpu_index_.end() ? 0 : it->second;
}

IObjStore* BGVCpuObjStoreEnv::store_of_current_vcpu() const {
    static thread_local const BGVCpuObjStoreEnv* cached_env = nullptr;
    static thread_local IObjStore* cached_store = nullptr;
    // Comparing with this makes an OS thread that turns to another environment look its store up
    // afresh.
    if (cached_env != this) {
        cached_store = stores_[get_index_of_vcpu(keltan::CURRENT->vcpu)];
        cached_env = this;
    }
    return cached_store;
}

BGVCpuObjStoreEnv::~BGVCpuObjStoreEnv() {
    // A store's connections and timers belong to its executor's vCPU: it must
    // go there, and before that vCPU stops.
    for (size_t i = 0; i < executors_.size(); ++i) {
        if (IObjStore* store = stores_[i]) executors_[i]->perform([store] { delete store; });
        delete executors_[i];
    }
}

// Depth of each disk-cache vCPU's libaio queue.
constexpr int kDiskCacheLibaioDepth = 32;

int BGVCpuDiskCacheEnv::init(const DiskCacheOptions& options) {
    if (executors_.empty()) return -1;
    io_engine_ = options.io_engine;
    if (io_engine_ == 1) {
        // A failure shows later as failing cache I/O.
        for (keltan::Executor* executor : executors_) executor->perform([] { return libaio_wrapper_init(kDiskCacheLibaioDepth); });
    }
    // The lambda borrows options by reference and its result is returned, so the work ends before
    // init does.
    return executors_[0]->perform([this, &options] {
        auto* env = new DiskCacheEnv(options);
        const int r = env->init();
        if (r != 0) {
            // Deleting the environment may overwrite errno, so the value init left is kept across
            // it.
            const int err = errno;
            delete env;
            errno = err;
        } else {
            disk_cache_env_ = env;
        }
        return r;
    });
}

BGVCpuDiskCacheEnv::~BGVCpuDiskCacheEnv() {
    if (executors_.empty()) return;
    // The pool's timer and stores belong to the first executor's vCPU.
    executors_[0]->perform([this] {
        delete disk_cache_env_;
        disk_cache_env_ = nullptr;
    });
    if (io_engine_ == 1) {
        for (keltan::Executor* executor : executors_) executor->perform([] { return libaio_wrapper_fini(); });
    }
    for (keltan::Executor* executor : executors_) delete executor;
}

}  // namespace ZelFileSystem
