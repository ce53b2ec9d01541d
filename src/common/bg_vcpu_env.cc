#include "src/common/bg_vcpu_env.h"

#include "keltan/thread/thread.h"

namespace ZelFileSystem {

BackgroundVCpuEnv g_bg_vcpu_env;

void BGVCpuObjStoreEnv::add_obj_store_env(keltan::Executor* executor, IObjStore* store) {
    executors_.push_back(executor);
    stores_.push_back(store);
    keltan::vcpu_base* vcpu = executor->perform([] { return keltan::CURRENT->vcpu; });
    vcpus_.push_back(vcpu);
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

}  // namespace ZelFileSystem
