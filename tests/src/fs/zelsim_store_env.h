#pragma once
// Background store executors for file-system tests against zelsim: real
// executors, each with a real object store built on its own vCPU that talks
// to the emulator's bucket through its proxy on 127.0.0.1.

#include <string>

#include "keltan/thread/executor.h"
#include "keltan/thread/init.h"
#include "src/common/bg_vcpu_env.h"
#include "store/zel_store.h"
#include "tests/support/zelsim.h"

namespace ZelFileSystem::testing {

inline constexpr char kZelsimKeyId[] = "fs-test-id";
inline constexpr char kZelsimSecret[] = "fs-test-secret";

// zelsim accepting the tests' key pair, with the given buckets made at start.
inline std::vector<std::string> zelsim_args(std::initializer_list<std::string> buckets) {
    std::vector<std::string> args{"--key", std::string(kZelsimKeyId) + ":" + kZelsimSecret};
    for (const auto& b : buckets) args.insert(args.end(), {"--bucket", b});
    return args;
}

// Out of line: inlined into a test body, the executor's wait trips a false
// maybe-uninitialized warning of the optimiser.
[[gnu::noinline]] inline IObjStore* build_zel_store(keltan::Executor* executor, const ObjStoreOptions& options) {
    return executor->perform([&]() -> IObjStore* { return new_zel_store(kZelsimKeyId, kZelsimSecret, options); });
}

struct ZelsimStoreEnv {
    ZelsimStoreEnv(const zelfs::testing::Zelsim& zelsim, std::string bucket, int n) {
        options.endpoint = "http://zel.test";
        options.bucket = std::move(bucket);
        options.http_proxy = zelsim.proxy();
        options.timeout = 10'000'000;
        count = n;
    }
    // Builds the executors and stores with the options as the test left them.
    BackgroundVCpuEnv env() {
        for (; count > 0; --count) {
            auto* executor = new keltan::Executor(int(keltan::INIT_EVENT_EPOLL), 0, keltan::KeltanOptions{},
                                                  keltan::ExecutorQueueOption{16, 1024});
            obj_store_env.add_obj_store_env(executor, build_zel_store(executor, options));
        }
        return {&obj_store_env, nullptr};
    }

    ObjStoreOptions options;
    int count;
    BGVCpuObjStoreEnv obj_store_env;
};

}  // namespace ZelFileSystem::testing
