#pragma once
// Background store executors for file-system tests: real executors, each
// with a store built on its own vCPU that answers what the test sets and
// counts what it is asked.

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keltan/executor.h"
#include "keltan/init.h"
#include "keltan/thread/thread.h"
#include "src/common/bg_vcpu_env.h"
#include "tests/support/stub_obj_store.h"

namespace ZelFileSystem::testing {

inline keltan::vcpu_base* current_vcpu() {
    return keltan::CURRENT ? keltan::CURRENT->vcpu : nullptr;
}

class CountingStore : public StubObjStore {
public:
    explicit CountingStore(int i) : index(i), built_on(current_vcpu()) {}

    int check_bucket(bool create) override {
        ++bucket_checks;
        may_create = create;
        if (current_vcpu() != built_on) ++foreign_calls;
        errno = check_errno;
        return -check_errno;
    }
    // The object at the path as the test set it, or ENOENT.
    int stat(std::string_view path, struct stat* st, std::string* etag) override {
        std::lock_guard lock(mutex);
        ++stat_calls;
        stat_paths.emplace_back(path);
        if (stat_errno) {
            errno = stat_errno;
            return -stat_errno;
        }
        *st = answer;
        *etag = answer_etag;
        return 0;
    }

    const int index;
    keltan::vcpu_base* const built_on;
    std::atomic<int> bucket_checks{0}, foreign_calls{0};
    std::atomic<bool> may_create{false};
    int check_errno = 0;

    std::mutex mutex;
    int stat_calls = 0;
    std::vector<std::string> stat_paths;
    int stat_errno = 0;
    struct stat answer {};
    std::string answer_etag;
};

// Out of line: inlined into a test body, the executor's wait trips a false
// maybe-uninitialized warning of the optimiser.
[[gnu::noinline]] inline CountingStore* build_store(keltan::Executor* executor, int i) {
    CountingStore* store = nullptr;
    executor->perform([&] { store = new CountingStore(i); });
    return store;
}

struct StoreEnv {
    explicit StoreEnv(int n) {
        for (int i = 0; i < n; ++i) {
            auto* executor = new keltan::Executor(int(keltan::INIT_EVENT_EPOLL), 0, keltan::KeltanOptions{},
                                                  keltan::ExecutorQueueOption{16, 1024});
            auto* store = build_store(executor, i);
            stores.push_back(store);
            obj_store_env.add_obj_store_env(executor, store);
        }
    }
    BackgroundVCpuEnv env() { return {&obj_store_env, nullptr}; }
    // Every store answers stat alike.
    void set_answer(const struct stat& st, std::string etag = "", int err = 0) {
        for (auto* s : stores) {
            std::lock_guard lock(s->mutex);
            s->answer = st;
            s->answer_etag = etag;
            s->stat_errno = err;
        }
    }
    int stat_calls() {
        int n = 0;
        for (auto* s : stores) {
            std::lock_guard lock(s->mutex);
            n += s->stat_calls;
        }
        return n;
    }

    BGVCpuObjStoreEnv obj_store_env;
    std::vector<CountingStore*> stores;  // owned by obj_store_env
};

}  // namespace ZelFileSystem::testing
