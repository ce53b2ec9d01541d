// Starting and stopping the runtime with each flag word and option. Every
// case runs on an OS thread of its own, which starts without a vCPU.

#include "keltan/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "keltan/io/epoll.h"
#include "keltan/io/epoll_ng.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/thread_pool.h"
#include "keltan/thread/vcpu.h"
#include "tests/keltan/common/alog_test_util.h"

namespace keltan {
namespace {

// Joins before returning, so a callable may refer to the caller's locals. A failed ASSERT inside
// it ends only the callable; the rest of the test body still runs.
template <typename F>
void on_fresh_os_thread(F f) {
    std::thread(f).join();
}

enum class Engine { NONE, EPOLL, EPOLL_NG };

// Must be called on a thread that has a vCPU, since it reads CURRENT. When neither cast matches,
// the engine has to be the default one, so an unknown engine type fails the test instead of
// passing as NONE.
Engine installed_engine() {
    MasterEventEngine* e = CURRENT->vcpu->master_engine;
    if (dynamic_cast<EventEngineEPoll*>(e)) return Engine::EPOLL;
    if (dynamic_cast<EventEngineEPollNG*>(e)) return Engine::EPOLL_NG;
    EXPECT_TRUE(is_master_event_engine_default());
    return Engine::NONE;
}

struct EngineCase {
    uint64_t event_flags;
    Engine engine;
};

class InitEngineTest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(InitEngineTest, InstallsTheFirstEngineOfTheTryOrder) {
    on_fresh_os_thread([] {
        ASSERT_EQ(init(GetParam().event_flags, 0, {}), 0);
        EXPECT_EQ(installed_engine(), GetParam().engine);
        EXPECT_EQ(thread_usleep(1000), 0);  // sleeping works with any engine
        // After a successful stop the thread has no vCPU again, as it had before init.
        EXPECT_EQ(fini(), 0);
        EXPECT_EQ(CURRENT, nullptr);
    });
}

// The combined words show the order of choice: 33 is 32 + 1 and gives EPOLL, so bit 1 goes before
// bit 32. In 5 and 36, bit 4 is added to a usable engine and does not change the result. 0x401 and
// 0x407 show that 0x400 does not disturb the choice either.
INSTANTIATE_TEST_SUITE_P(Flags, InitEngineTest,
                         ::testing::Values(EngineCase{0, Engine::NONE}, EngineCase{1, Engine::EPOLL},
                                           EngineCase{5, Engine::EPOLL}, EngineCase{32, Engine::EPOLL_NG},
                                           EngineCase{33, Engine::EPOLL}, EngineCase{36, Engine::EPOLL_NG},
                                           EngineCase{0x401, Engine::EPOLL},
                                           EngineCase{0x407, Engine::EPOLL}));

// Differs from flag word 0, which asks for no engine and starts successfully: here engines are
// asked for but none can be installed, so init fails. 6 is 2 + 4, and 0x404 adds 0x400 to 4.
TEST(InitTest, OnlyEngineKindsThisRuntimeLacksFailAndLeaveNoVcpu) {
    for (const uint64_t flags : {2ull, 4ull, 6ull, 0x404ull}) {
        on_fresh_os_thread([flags] {
            CaptureLogOutput out;
            ScopedLogger scoped(default_logger, &out, ALOG_DEBUG);
            errno = 0;
            EXPECT_EQ(init(flags, 0, {}), -1);
            EXPECT_EQ(CURRENT, nullptr);
            EXPECT_THAT(out.texts(),
                        ::testing::Contains(::testing::HasSubstr("All master engines init failed")));
        });
    }
}

TEST(InitTest, NullEngineFailsWaitsOnDescriptorsAtOnce) {
    on_fresh_os_thread([] {
        ASSERT_EQ(init(0, 0, {}), 0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The pipe is empty and its write end stays open, so a real wait with this timeout would
        // hang; returning -1 proves that the engine does not wait at all.
        EXPECT_EQ(CURRENT->vcpu->master_engine->wait_for_fd(fds[0], EVENT_READ, Timeout::never()), -1);
        close(fds[0]);
        close(fds[1]);
        EXPECT_EQ(fini(), 0);
    });
}

TEST(InitTest, IoFacilitiesStartAndStop) {
    for (const uint64_t io_flags : {INIT_IO_LIBAIO, INIT_IO_ET_POLLER, INIT_IO_LIBAIO | INIT_IO_ET_POLLER}) {
        on_fresh_os_thread([io_flags] {
            KeltanOptions options;
            // The depth must not be 0, which makes the start of native asynchronous I/O fail.
            options.libaio_queue_depth = 8;
            ASSERT_EQ(init(INIT_EVENT_EPOLL, io_flags, options), 0);
            EXPECT_EQ(fini(), 0);
            // A stopped thread starts again, with the facilities set up afresh.
            ASSERT_EQ(init(INIT_EVENT_EPOLL_NG, io_flags, options), 0);
            EXPECT_EQ(fini(), 0);
        });
    }
}

// The count includes the descriptor that the directory iterator itself holds. It is there in each
// call, so two counts can be compared directly.
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Native asynchronous I/O starts after the engine, signal handling and the
// export layer, and refuses a queue depth of 0: the failed start must stop
// everything it had started, so that nothing stays open and the same start
// succeeds afterwards.
TEST(InitTest, AFailedStartStopsWhatItStarted) {
    struct Case {
        uint64_t event_flags, io_flags;
    };
    // The cases add more facilities step by step, so the failed start has more to undo in the
    // later ones. All of them include INIT_IO_LIBAIO, the step that fails.
    for (const Case c : {Case{INIT_EVENT_EPOLL, INIT_IO_LIBAIO},
                         Case{INIT_EVENT_EPOLL_NG | INIT_EVENT_SIGNAL, INIT_IO_LIBAIO},
                         Case{INIT_EVENT_EPOLL | INIT_EVENT_SIGNAL, INIT_IO_EXPORTFS | INIT_IO_LIBAIO},
                         Case{INIT_EVENT_EPOLL | INIT_EVENT_SIGNAL,
                              INIT_IO_EXPORTFS | INIT_IO_LIBAIO | INIT_IO_ET_POLLER}}) {
        on_fresh_os_thread([c] {
            KeltanOptions options;
            options.libaio_queue_depth = 0;
            // Taken before init, so that a descriptor left open by the failed start shows up as a
            // higher count afterwards.
            const int descriptors = open_descriptors();
            errno = 0;
            EXPECT_EQ(init(c.event_flags, c.io_flags, options), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(CURRENT, nullptr);
            EXPECT_EQ(open_descriptors(), descriptors);
            // Only the depth changes; the flags stay the same, so leftovers of the failed attempt
            // would be met by the same start.
            options.libaio_queue_depth = 8;
            ASSERT_EQ(init(c.event_flags, c.io_flags, options), 0);
            EXPECT_EQ(fini(), 0);
        });
    }
}

TEST(InitTest, PooledStackOptionServesThreadStacks) {
    on_fresh_os_thread([] {
        KeltanOptions options;
        options.use_pooled_stack_allocator = true;
        ASSERT_EQ(init(INIT_EVENT_EPOLL, 0, options), 0);
        // A stack freed to the pool is handed out again for the next thread.
        std::vector<char*> bases;
        // Each thread is joined before the next is created, so the first stack is back in the pool
        // when the second thread needs one.
        for (int i = 0; i < 2; ++i) {
            thread* th = thread_create([](void*) -> void* { return nullptr; }, nullptr);
            ASSERT_NE(th, nullptr);
            // Read before the join, because the thread object must not be touched once it has been
            // joined.
            bases.push_back(th->stack_base);
            thread_enable_join(th);
            thread_join(reinterpret_cast<join_handle*>(th));
        }
        EXPECT_EQ(bases[0], bases[1]);
        EXPECT_EQ(fini(), 0);
    });
    // The stack allocator is not tied to the finished OS thread, so the default pair is put back
    // for the tests that follow.
    set_keltan_thread_stack_allocator({nullptr, &default_keltan_thread_stack_alloc},
                                      {nullptr, &default_keltan_thread_stack_dealloc});
}

TEST(InitTest, SecondInitFailsAndKeepsTheFirst) {
    on_fresh_os_thread([] {
        ASSERT_EQ(init(INIT_EVENT_EPOLL, 0, {}), 0);
        MasterEventEngine* engine = CURRENT->vcpu->master_engine;
        // An arbitrary marker: finding it unchanged shows that the refused init did not set errno.
        errno = 1234;
        EXPECT_EQ(init(INIT_EVENT_EPOLL_NG, 0, {}), -1);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(CURRENT->vcpu->master_engine, engine);
        EXPECT_EQ(fini(), 0);
        // The first fini has already stopped the runtime, so a second one has nothing to stop and
        // reports -1.
        EXPECT_EQ(fini(), -1);
    });
}

TEST(InitTest, StopHooksRunInOrderAtTheNextFiniOnly) {
    on_fresh_os_thread([] {
        std::vector<int> ran;
        // Each call appends the length the vector had before it, so three calls leave 0, 1, 2 and
        // the size tells how many calls were made.
        auto record = [](void* v) {
            static_cast<std::vector<int>*>(v)->push_back(int(static_cast<std::vector<int>*>(v)->size()));
        };
        ASSERT_EQ(init(INIT_EVENT_EPOLL, 0, {}), 0);
        // The hook keeps a pointer to ran, which therefore has to live until fini has run.
        fini_hook({&ran, record});
        fini_hook({&ran, record});
        fini_hook({&ran, record});
        EXPECT_EQ(fini(), 0);
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
        ASSERT_EQ(init(INIT_EVENT_EPOLL, 0, {}), 0);
        EXPECT_EQ(fini(), 0);
        // No hook was added after the second init, so a size still at 3 shows that the first fini
        // dropped the hooks it ran.
        EXPECT_EQ(ran.size(), 3u);
    });
}

TEST(InitTest, BypassOptionMakesThreadPoolsCreatePlainThreads) {
    on_fresh_os_thread([] {
        KeltanOptions options;
        options.bypass_threadpool = true;
        ASSERT_EQ(init(INIT_EVENT_EPOLL, 0, options), 0);
        EXPECT_TRUE(__should_bypass_threadpool());
        EXPECT_EQ(fini(), 0);
    });
    // The bypass setting is switched off by hand after the runtime has stopped, so that later
    // tests in this process get real thread pools.
    set_bypass_threadpool(false);
}

}  // namespace
}  // namespace keltan
