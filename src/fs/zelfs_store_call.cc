// The road of every store call on the object-store backend: out to a
// background vCPU, under the time budget of the file-system request it
// serves, and back with the result and errno.

#include "src/fs/zelfs.h"

namespace ZelFileSystem {

void ZelFs::run_on_store_vcpu(const BGVCpuObjStoreEnv::EnvContext& ctx, const std::function<void(IObjStore*)>& fn) {
    StoreTimeBudget* budget = StoreTimeBudget::current();
    ctx.executor->perform([&] {
        StoreTimeBudgetScope scope(budget);
        fn(ctx.store);
    });
}

}  // namespace ZelFileSystem
