#pragma once
// The background vCPUs of a file system built by a benchmark: as many as a
// mount has by default (8), or the machine's cores when fewer, each with a
// zel store of the given options.

#include <algorithm>
#include <thread>

#include "keltan/executor.h"
#include "src/common/bg_vcpu_env.h"
#include "store/zel_store.h"

struct StoreExecutors {
    explicit StoreExecutors(const ZelFileSystem::ObjStoreOptions& o) {
        const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        for (unsigned i = 0; i < n; ++i) {
            auto* executor = new keltan::Executor();
            auto* store = executor->perform(
                [&]() -> ZelFileSystem::IObjStore* { return ZelFileSystem::new_zel_store("bench", "bench", o); });
            env.add_obj_store_env(executor, store);
        }
    }
    ZelFileSystem::BGVCpuObjStoreEnv env;
};
