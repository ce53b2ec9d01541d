// Runtime threads on several vCPUs share one object cache: they acquire,
// hold, release and recycle a few keys while items expire under them and some
// builds fail into their cool-down. No object may be deleted while held, and
// at the end every object must be gone.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "keltan/thread/thread.h"
#include "tests/keltan/common/object_cache_test_util.h"
#include "tests/keltan/thread/vcpu_fixture.h"

namespace keltan::testing {
namespace {

constexpr int VCPUS = 4;
constexpr int THREADS_PER_VCPU = 8;
constexpr int ROUNDS = 200;
constexpr int KEYS = 8;
constexpr uint64_t LIFESPAN_US = 200;  // short, so that items expire between uses
constexpr uint64_t FAILURE_COOLDOWN_US = 100;

struct Shared {
    CountedCache cache{LIFESPAN_US, 1000};
    Counts counts;
    std::atomic<int> builds{0};
    std::atomic<int> failed_acquires{0};
    std::atomic<int> violations{0};
    std::atomic<int> vcpus_done{0};

    Counted* build() {
        if (++builds % 4 == 0) {  // every fourth build fails
            errno = EAGAIN;
            return nullptr;
        }
        return new Counted(&counts);
    }

    // Holds `obj` across a switch to other threads and checks it stays whole.
    void use(Counted* obj) {
        const int serial = obj->serial;
        ++obj->holders;
        thread_yield();
        if (obj->serial != serial || obj->counts != &counts) ++violations;
        --obj->holders;
    }

    void round(int id, int r) {
        const int key = (id * 7 + r) % KEYS;
        auto ctor = [this] { return build(); };
        switch (r % 4) {
            case 0:
            case 1: {  // borrow and drop, keeping the item cached
                auto held = cache.borrow(key, ctor, FAILURE_COOLDOWN_US);
                if (!held) return void(++failed_acquires);
                use(held.get());
                return;
            }
            case 2: {  // borrow and recycle, deleting the object
                auto held = cache.borrow(key, ctor, FAILURE_COOLDOWN_US);
                if (!held) return void(++failed_acquires);
                use(held.get());
                held.recycle();
                return;
            }
            default: {  // recycle and take the object over when this call removed it
                Counted* obj = cache.acquire(key, ctor, FAILURE_COOLDOWN_US);
                if (!obj) return void(++failed_acquires);
                use(obj);
                delete cache.release(key, true, false);
                return;
            }
        }
    }
};

TEST(ObjectCacheStress, SeveralVcpusShareOneCacheAndEveryObjectIsReleased) {
    ASSERT_GT(vcpu_init(), 0);  // the cache's sweep runs on this vCPU
    auto shared = std::make_unique<Shared>();
    {
        std::vector<std::unique_ptr<VcpuThread>> vcpus;
        for (int v = 0; v < VCPUS; ++v) {
            vcpus.push_back(std::make_unique<VcpuThread>([s = shared.get(), v] {
                auto worker = [s, v](int t) {
                    return [s, id = v * THREADS_PER_VCPU + t] {
                        for (int r = 0; r < ROUNDS; ++r) s->round(id, r);
                    };
                };
                std::vector<decltype(worker(0))> workers;
                for (int t = 0; t < THREADS_PER_VCPU; ++t) workers.push_back(worker(t));
                std::vector<thread*> threads;
                for (auto& w : workers) threads.push_back(spawn(w));
                for (thread* th : threads) {
                    ASSERT_NE(nullptr, th);
                    join(th);
                }
                ++s->vcpus_done;
            }));
        }
        // Keep this vCPU turning so that its sweep runs alongside the workers.
        sleep_until([&] { return shared->vcpus_done == VCPUS; });
    }
    EXPECT_EQ(VCPUS, shared->vcpus_done.load());
    EXPECT_EQ(0, shared->violations.load());
    EXPECT_EQ(0, shared->counts.deleted_while_held.load());
    EXPECT_GT(shared->failed_acquires.load(), 0);
    // Nothing is held any more, so the sweep alone takes every object.
    sleep_until([&] { return shared->counts.alive == 0; });
    EXPECT_EQ(0, shared->counts.alive.load());
    shared.reset();
    EXPECT_GE(vcpu_fini(), 0);
}

}  // namespace
}  // namespace keltan::testing
