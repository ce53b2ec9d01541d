// The store environment on real executors: each store is built, called and
// destroyed on its own executor's vCPU, picks rotate over the entries from
// any number of callers, and teardown removes store i before executor i.

#include "src/common/bg_vcpu_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keltan/executor.h"
#include "keltan/init.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"
#include "tests/support/stub_obj_store.h"

namespace ZelFileSystem {
namespace {

keltan::vcpu_base* current_vcpu() {
    return keltan::CURRENT ? keltan::CURRENT->vcpu : nullptr;
}

// What happened during a teardown, in order.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
    }
};

// A store that knows its entry, the vCPU it was built on, and every vCPU it
// was called on; check_bucket answers with the errno it is told to.
class RecordingStore : public testing::StubObjStore {
public:
    RecordingStore(int index, EventLog* log) : index_(index), log_(log), built_on_(current_vcpu()) {}
    ~RecordingStore() override {
        log_->add("store " + std::to_string(index_) +
                  (current_vcpu() == built_on_ ? " destroyed on its vCPU" : " destroyed elsewhere"));
    }

    int check_bucket(bool) override {
        calls_.fetch_add(1);
        if (current_vcpu() != built_on_) foreign_calls_.fetch_add(1);
        errno = next_errno_;
        return next_errno_ ? -next_errno_ : index_;
    }

    int index_;
    EventLog* log_;
    keltan::vcpu_base* built_on_;
    std::atomic<int> calls_{0};
    std::atomic<int> foreign_calls_{0};
    int next_errno_ = 0;
};

// The mount's set-up: an executor per entry, its store built by a task on it.
class BGVCpuObjStoreEnvTest : public ::testing::Test {
protected:
    static constexpr int ENTRIES = 3;

    void SetUp() override {
        env_ = std::make_unique<BGVCpuObjStoreEnv>();
        for (int i = 0; i < ENTRIES; ++i) {
            auto* executor = new keltan::Executor(int(keltan::INIT_EVENT_EPOLL), 0, keltan::KeltanOptions{},
                                                  keltan::ExecutorQueueOption{16, 1024});
            auto* store = executor->perform([i, this] { return new RecordingStore(i, &log_); });
            stores_.push_back(store);
            env_->add_obj_store_env(executor, store);
        }
    }

    // A store call as callers make it: performed on the pick's executor.
    static int call_on(const BGVCpuObjStoreEnv::EnvContext& ctx) {
        return ctx.executor->perform([&ctx] { return ctx.store->check_bucket(false); });
    }

    EventLog log_;
    std::unique_ptr<BGVCpuObjStoreEnv> env_;
    std::vector<RecordingStore*> stores_;
};

TEST_F(BGVCpuObjStoreEnvTest, PicksRotateAndEachPicksPartsBelongTogether) {
    ASSERT_EQ(env_->count(), uint32_t(ENTRIES));
    for (int pick = 0; pick < 2 * ENTRIES; ++pick) {
        const auto ctx = env_->get_obj_store_env_next();
        const int expected = pick % ENTRIES;
        SCOPED_TRACE(pick);
        EXPECT_EQ(ctx.store, stores_[expected]);
        EXPECT_EQ(ctx.vcpu, stores_[expected]->built_on_);
        // The store answers with its index, on the vCPU it was built on.
        EXPECT_EQ(call_on(ctx), expected);
        EXPECT_EQ(ctx.executor->perform(current_vcpu), ctx.vcpu);
    }
    for (auto* store : stores_) {
        EXPECT_EQ(store->calls_.load(), 2);
        EXPECT_EQ(store->foreign_calls_.load(), 0);
    }
}

TEST_F(BGVCpuObjStoreEnvTest, VcpuMapGivesEachExecutorsIndexAndZeroForOthers) {
    for (int i = 0; i < ENTRIES; ++i) {
        const auto ctx = env_->get_obj_store_env(i);
        EXPECT_EQ(env_->get_index_of_vcpu(ctx.vcpu), uint32_t(i));
        // As a task migrated to that vCPU looks its store up.
        EXPECT_EQ(ctx.executor->perform([this] { return env_->get_index_of_vcpu(current_vcpu()); }),
                  uint32_t(i));
    }
    EXPECT_EQ(env_->get_index_of_vcpu(nullptr), 0u);
    keltan::Executor stranger;
    EXPECT_EQ(env_->get_index_of_vcpu(stranger.perform(current_vcpu)), 0u);
}

TEST_F(BGVCpuObjStoreEnvTest, ErrnoOfAStoreCallReachesTheCaller) {
    struct Case {
        int err;
        int result;
    };
    const auto ctx = env_->get_obj_store_env(1);
    for (Case c : {Case{ENOENT, -ENOENT}, Case{EIO, -EIO}, Case{0, 1}}) {
        stores_[1]->next_errno_ = c.err;
        errno = EBADF;  // the caller's own errno must be replaced
        EXPECT_EQ(call_on(ctx), c.result) << c.err;
        EXPECT_EQ(errno, c.err);
    }
}

TEST_F(BGVCpuObjStoreEnvTest, PicksFromManyKeltanThreadsAtOnceSpreadEvenly) {
    constexpr int OS_THREADS = 4;
    constexpr int KELTAN_PER_OS_THREAD = 8;
    constexpr int PICKS = 30;  // a multiple of ENTRIES: every entry gets its equal share
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < OS_THREADS; ++t) {
        callers.emplace_back([&] {
            ASSERT_EQ(keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}), 0);
            auto body = [&] {
                for (int p = 0; p < PICKS; ++p) {
                    const auto ctx = env_->get_obj_store_env_next();
                    const int index = int(env_->get_index_of_vcpu(ctx.vcpu));
                    if (ctx.store != stores_[index] || call_on(ctx) != index) wrong.fetch_add(1);
                }
            };
            std::vector<keltan::thread*> threads;
            for (int k = 0; k < KELTAN_PER_OS_THREAD; ++k) {
                threads.push_back(keltan::thread_create(
                    [](void* arg) -> void* {
                        (*static_cast<decltype(body)*>(arg))();
                        return nullptr;
                    },
                    &body));
                keltan::thread_enable_join(threads.back());
            }
            for (auto* th : threads) keltan::thread_join(reinterpret_cast<keltan::join_handle*>(th));
            EXPECT_EQ(keltan::fini(), 0);
        });
    }
    // A plain OS thread picks at the same time; its picks keep the total a multiple too.
    for (int p = 0; p < ENTRIES * PICKS; ++p) call_on(env_->get_obj_store_env_next());
    for (auto& c : callers) c.join();

    EXPECT_EQ(wrong.load(), 0);
    const int share = (OS_THREADS * KELTAN_PER_OS_THREAD + ENTRIES) * PICKS / ENTRIES;
    for (auto* store : stores_) {
        EXPECT_EQ(store->calls_.load(), share);
        EXPECT_EQ(store->foreign_calls_.load(), 0);
    }
}

TEST_F(BGVCpuObjStoreEnvTest, TeardownDestroysEachStoreOnItsExecutorBeforeThatExecutorStops) {
    struct StopMark {
        EventLog* log;
        int index;
    };
    std::vector<StopMark> marks;
    marks.reserve(ENTRIES);
    for (int i = 0; i < ENTRIES; ++i) {
        marks.push_back({&log_, i});
        // Runs when the executor's thread stops its runtime.
        env_->get_obj_store_env(i).executor->perform([mark = &marks.back()] {
            keltan::fini_hook(Delegate<void>(mark, [](void* m) {
                auto* s = static_cast<StopMark*>(m);
                s->log->add("executor " + std::to_string(s->index) + " stopped");
            }));
        });
    }
    env_.reset();
    const std::vector<std::string> expected = {
        "store 0 destroyed on its vCPU", "executor 0 stopped", "store 1 destroyed on its vCPU",
        "executor 1 stopped",           "store 2 destroyed on its vCPU", "executor 2 stopped",
    };
    EXPECT_EQ(log_.events, expected);
}

}  // namespace
}  // namespace ZelFileSystem
