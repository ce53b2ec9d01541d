// Behaviour that both event engines share, run over each kind.
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <thread>

#include "keltan/thread/reset_handle.h"
#include "tests/keltan/io/engine_fixture.h"
#include "tests/support/sanitizer_limits.h"

namespace keltan::testing {
namespace {

struct WaitResult {
    int ret = 1;
    int err = 0;
};

// A thread that waits once for `interests` on `fd` and records the outcome.
struct Waiter {
    Waiter(MasterEventEngine* e, int f, uint32_t i) : engine(e), fd(f), interests(i) {}

    MasterEventEngine* engine;
    int fd;
    uint32_t interests;
    WaitResult result;
    join_handle* jh = nullptr;

    void operator()() {
        result.ret = engine->wait_for_fd(fd, interests, Timeout(LONG_US));
        result.err = errno;
    }
    void start() { jh = start_thread(this); }
    bool done() const { return result.ret != 1; }
    void join() { thread_join(jh); }
};

// A reader that sleeps on an empty pipe wakes when a byte is written.
void expect_reader_woken_by_write(MasterEventEngine* engine, const Pipe& p) {
    Waiter w{engine, p.r, EVENT_READ};
    w.start();
    thread_yield();  // the waiter registers and sleeps
    EXPECT_FALSE(w.done());
    p.put('a');
    w.join();
    EXPECT_EQ(w.result.ret, 0);
    EXPECT_EQ(p.take(), 'a');
}

TEST_P(EngineTest, ReaderWakesWhenPipeIsWritten) {
    Pipe p;
    expect_reader_woken_by_write(engine_, p);
    expect_reader_woken_by_write(engine_, p);  // and again with the re-armed registration
}

TEST_P(EngineTest, TimeoutLeavesDescriptorReusable) {
    Pipe p;
    EXPECT_EQ(engine_->wait_for_fd(p.r, EVENT_READ, Timeout(2000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    expect_reader_woken_by_write(engine_, p);
}

TEST_P(EngineTest, InterruptEndsWaitWithInterruptersCode) {
    Pipe p;
    Waiter w{engine_, p.r, EVENT_READ};
    w.start();
    thread_yield();
    thread_interrupt(thread_of(w.jh), EINTR);
    w.join();
    EXPECT_EQ(w.result.ret, -1);
    EXPECT_EQ(w.result.err, EINTR);
    expect_reader_woken_by_write(engine_, p);  // nothing of the interrupted wait stays
}

TEST_P(EngineTest, SecondReaderOfOneDescriptorConflicts) {
    Pipe p;
    Waiter first{engine_, p.r, EVENT_READ};
    first.start();
    thread_yield();
    EXPECT_EQ(engine_->wait_for_fd(p.r, EVENT_READ, Timeout(LONG_US)), -1);
    EXPECT_EQ(errno, GetParam().conflict_errno);
    p.put();
    first.join();
    EXPECT_EQ(first.result.ret, 0);
}

TEST_P(EngineTest, ReaderAndWriterOfOneSocketCoexist) {
    SocketPair sp;
    Waiter reader{engine_, sp.fd[0], EVENT_READ};
    Waiter writer{engine_, sp.fd[0], EVENT_WRITE};
    reader.start();
    writer.start();
    writer.join();  // a fresh socket is writable at once
    EXPECT_EQ(writer.result.ret, 0);
    EXPECT_FALSE(reader.done());
    char c = 'z';
    ASSERT_EQ(::write(sp.fd[1], &c, 1), 1);
    reader.join();
    EXPECT_EQ(reader.result.ret, 0);
}

TEST_P(EngineTest, HangUpWakesReader) {
    SocketPair sp;
    Waiter reader{engine_, sp.fd[0], EVENT_READ};
    reader.start();
    thread_yield();
    ::close(sp.fd[1]);
    sp.fd[1] = -1;
    reader.join();
    EXPECT_EQ(reader.result.ret, 0);
}

TEST_P(EngineTest, ManyWaitersAllWake) {
    // More ready descriptors than one epoll batch holds.
    constexpr int N = 40;
    std::vector<std::unique_ptr<Pipe>> pipes;
    std::vector<Waiter> waiters;
    waiters.reserve(N);
    for (int i = 0; i < N; ++i) {
        pipes.push_back(std::make_unique<Pipe>());
        waiters.emplace_back(engine_, pipes.back()->r, EVENT_READ);
        waiters.back().start();
    }
    thread_yield();
    for (auto& p : pipes) p->put();
    for (auto& w : waiters) {
        w.join();
        EXPECT_EQ(w.result.ret, 0);
    }
}

TEST_P(EngineTest, CancelFromAnotherOsThreadEndsWait) {
    std::unique_ptr<MasterEventEngine> engine(GetParam().new_master());
    ASSERT_NE(engine, nullptr);
    std::thread canceller([&] { engine->cancel_wait(); });
    // Returns once the cancel arrives; the long timeout only guards the test.
    EXPECT_EQ(engine->wait_and_fire_events(60'000'000), 0);
    canceller.join();
    EXPECT_EQ(engine->wait_and_fire_events(0), 0);
}

// The engine may leave the cancel counter unread: a cancel made before the
// wait and one made during it must each still end exactly the wait they meet.
TEST_P(EngineTest, EveryCancelEndsAWaitWhetherBeforeOrDuringIt) {
    std::unique_ptr<MasterEventEngine> engine(GetParam().new_master());
    ASSERT_NE(engine, nullptr);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(engine->cancel_wait(), 0);
        EXPECT_EQ(engine->wait_and_fire_events(60'000'000), 0);
        std::thread canceller([&] { engine->cancel_wait(); });
        EXPECT_EQ(engine->wait_and_fire_events(60'000'000), 0);
        canceller.join();
    }
}

TEST_P(EngineTest, ForkedChildGetsFreshEngineAndCanWait) {
    if (!zelfs::testing::FORKED_CHILD_CHECKABLE) GTEST_SKIP() << zelfs::testing::FORKED_CHILD_UNCHECKABLE;
    Pipe to_child, to_parent;
    Waiter parent_waiter{engine_, to_parent.r, EVENT_READ};
    parent_waiter.start();
    thread_yield();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child shares the parent's epoll instance until it resets.
        reset_all_handle();
        Waiter w{engine_, to_child.r, EVENT_READ};
        w.start();
        w.join();
        char c = 0;
        bool ok = w.result.ret == 0 && ::read(to_child.r, &c, 1) == 1 && c == 'c' &&
                  ::write(to_parent.w, "p", 1) == 1;
        _exit(ok ? 0 : 1);
    }
    to_child.put('c');
    parent_waiter.join();  // woken by the child's answer through the parent's own engine
    EXPECT_EQ(parent_waiter.result.ret, 0);
    EXPECT_EQ(to_parent.take(), 'p');
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Collects `want` values from a cascading engine, one call per turn.
std::multiset<void*> collect(CascadingEventEngine* engine, size_t want, size_t capacity, int max_calls = 10) {
    std::multiset<void*> got;
    std::vector<void*> data(capacity);
    for (int i = 0; i < max_calls && got.size() < want; ++i) {
        ssize_t n = engine->wait_for_events(data.data(), capacity, Timeout(1'000'000));
        EXPECT_GE(n, 0);
        for (ssize_t j = 0; j < n; ++j) got.insert(data[j]);
    }
    return got;
}

TEST_P(EngineTest, CascadingDeliversDataOfReadyDescriptors) {
    std::unique_ptr<CascadingEventEngine> cascading(GetParam().new_cascading());
    ASSERT_NE(cascading, nullptr);
    Pipe p[3];
    int tag[3];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(cascading->add_interest({p[i].r, EVENT_READ, &tag[i]}), 0);
    p[0].put();
    p[2].put();
    EXPECT_EQ(collect(cascading.get(), 2, 16), (std::multiset<void*>{&tag[0], &tag[2]}));
    // Level-triggered: still readable, delivered again until removed.
    ASSERT_EQ(cascading->rm_interest({p[0].r, EVENT_READ, nullptr}), 0);
    EXPECT_EQ(collect(cascading.get(), 1, 16), (std::multiset<void*>{&tag[2]}));
    ASSERT_EQ(cascading->rm_interest({p[2].r, EVENT_READ, nullptr}), 0);
    void* data[16];
    EXPECT_EQ(cascading->wait_for_events(data, 16, Timeout(2000)), 0);
}

TEST_P(EngineTest, CascadingOneShotEventsBeyondCapacityAreNotStranded) {
    // Events fetched in one batch but not delivered for lack of room must be
    // delivered by the next calls, although the kernel reports them no more.
    std::unique_ptr<CascadingEventEngine> cascading(GetParam().new_cascading());
    ASSERT_NE(cascading, nullptr);
    constexpr int N = 6;
    Pipe p[N];
    int tag[N];
    std::multiset<void*> want;
    for (int i = 0; i < N; ++i) {
        ASSERT_EQ(cascading->add_interest({p[i].r, EVENT_READ | ONE_SHOT, &tag[i]}), 0);
        p[i].put();
        want.insert(&tag[i]);
    }
    EXPECT_EQ(collect(cascading.get(), N, 3, 2 * N + 2), want);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(EPOLL, EPOLL_NG), engine_name);

}  // namespace
}  // namespace keltan::testing
