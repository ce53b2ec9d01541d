// Starting and stopping the facade layer, the drain of actions sent after the
// stop, and where wrapped objects are deleted.

#include <memory>
#include <optional>

#include "exportfs_test_util.h"
#include "keltan/init.h"

using keltan::fs::ExportBase;
using keltan::fs::IAsyncFile;

namespace {

TEST(ExportFsLifecycle, StartAndStopNeedTheRuntime) {
    ASSERT_EQ(keltan::CURRENT, nullptr);
    errno = 0;
    EXPECT_EQ(exportfs_init(0), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(exportfs_fini(), -1);
    EXPECT_EQ(errno, ENOSYS);
}

TEST(ExportFsLifecycle, SecondStartFailsAndStopWithoutStartFails) {
    RuntimeScope runtime;
    errno = 0;
    EXPECT_EQ(exportfs_fini(), -1);
    EXPECT_EQ(errno, ENOSYS);

    ASSERT_EQ(exportfs_init(0), 0);
    EXPECT_EQ(exportfs_init(4), -1);
    EXPECT_EQ(errno, EALREADY);
    EXPECT_EQ(ExportBase::pool, nullptr);
    EXPECT_EQ(exportfs_fini(), 0);

    // Stopped layers start again.
    ASSERT_EQ(exportfs_init(2), 0);
    EXPECT_NE(ExportBase::pool, nullptr);
    EXPECT_EQ(exportfs_fini(), 0);
    EXPECT_EQ(ExportBase::pool, nullptr);
}

TEST(ExportFsLifecycle, RuntimeStartAndStopRunTheLayerOnRequest) {
    std::unique_ptr<IAsyncFile> file(export_as_async_file(new ProbeFile));
    Outcome<int> synced;
    std::thread serving([&] {
        ASSERT_EQ(keltan::init(keltan::INIT_EVENT_EPOLL, keltan::INIT_IO_EXPORTFS, {}), 0);
        file->fsync(synced.done());
        sleep_until([&] { return synced.ready(); });
        file.reset();
        EXPECT_EQ(exportfs_init(0), -1);
        EXPECT_EQ(errno, EALREADY);
        EXPECT_EQ(keltan::fini(), 0);
        // The runtime's stop stopped the layer too.
        ASSERT_EQ(keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}), 0);
        EXPECT_EQ(exportfs_fini(), -1);
        EXPECT_EQ(keltan::fini(), 0);
    });
    serving.join();
    EXPECT_EQ(synced.get().value, 0);
    EXPECT_EQ(synced.get().action_id, 10u);
}

// Served with and without a pool of handler threads.
class ExportFsServing : public ::testing::TestWithParam<unsigned> {};

INSTANTIATE_TEST_SUITE_P(PoolCapacity, ExportFsServing, ::testing::Values(0u, 4u));

TEST_P(ExportFsServing, ActionsRunInterleavedOnTheServingVcpu) {
    ServingVcpu serving(GetParam());
    // The first read waits on the serving vCPU until the second has run, which
    // needs a handler thread of its own for each action.
    auto* first_probe = new ProbeFile;
    auto* second_probe = new ProbeFile;
    std::atomic<bool> second_ran{false};
    first_probe->on_pread = [&] { sleep_until([&] { return second_ran.load(); }); };
    second_probe->on_pread = [&] { second_ran = true; };
    std::unique_ptr<IAsyncFile> first(export_as_async_file(first_probe));
    std::unique_ptr<IAsyncFile> second(export_as_async_file(second_probe));

    char a[4], b[4];
    Outcome<long> first_read, second_read;
    first->pread(a, sizeof(a), 0, first_read.done());
    second->pread(b, sizeof(b), 0, second_read.done());
    EXPECT_EQ(second_read.get().value, 4);
    EXPECT_EQ(first_read.get().value, 4);
    EXPECT_EQ(first_read.thread(), serving.os_thread);
}

TEST(ExportFsLifecycle, ActionsSentAfterTheStopMarkAreDrainedByTheStop) {
    ServingVcpu serving;
    auto* blocker = new ProbeFile;
    std::unique_ptr<IAsyncFile> blocked(export_as_async_file(blocker));
    std::unique_ptr<IAsyncFile> late(export_as_async_file(new ProbeFile));

    std::promise<void> mark_taken;
    std::atomic<bool> late_sent{false};
    // Holds the stop at its wait for the handlers: by then the loop has taken
    // the stop mark and only this action's share is left.
    blocker->on_pread = [&] {
        sleep_until([] { return ExportBase::ref == 1; });
        mark_taken.set_value();
        sleep_until([&] { return late_sent.load(); });
    };
    char a[4], b[4];
    Outcome<long> blocked_read, late_read;
    blocked->pread(a, sizeof(a), 0, blocked_read.done());
    std::thread stopper([&] { serving.stop(); });
    ASSERT_EQ(mark_taken.get_future().wait_for(HANG_LIMIT), std::future_status::ready);
    late->pread(b, sizeof(b), 0, late_read.done());
    late_sent = true;

    EXPECT_EQ(late_read.get().value, 4);
    EXPECT_EQ(late_read.thread(), serving.os_thread);
    EXPECT_EQ(blocked_read.get().value, 4);
    stopper.join();
    EXPECT_EQ(serving.fini_result, 0);
    EXPECT_TRUE(ExportBase::op_queue.empty());
    // Deleted directly, so that nothing is left in the ring for a later start.
    RuntimeScope runtime;
    blocked.reset();
    late.reset();
}

TEST(ExportFsLifecycle, DeletionOffTheRuntimeIsDeferredToTheServingVcpu) {
    ServingVcpu serving;
    std::promise<std::pair<std::thread::id, bool>> deleted;
    auto* probe = new ProbeFile;
    probe->on_delete = [&] { deleted.set_value({std::this_thread::get_id(), keltan::CURRENT != nullptr}); };
    auto future = deleted.get_future();

    delete export_as_async_file(probe);
    ASSERT_EQ(future.wait_for(HANG_LIMIT), std::future_status::ready);
    const auto [where, on_keltan_thread] = future.get();
    EXPECT_EQ(where, serving.os_thread);
    EXPECT_TRUE(on_keltan_thread);
}

TEST(ExportFsLifecycle, DeletionOnAKeltanThreadIsDirect) {
    RuntimeScope runtime;
    bool deleted = false;
    auto* probe = new ProbeFile;
    probe->on_delete = [&] { deleted = true; };
    delete export_as_async_file(probe);
    EXPECT_TRUE(deleted);
}

TEST(ExportFsLifecycle, OperationsWhileStoppedWaitForTheNextStart) {
    std::optional<ServingVcpu> serving;
    std::unique_ptr<IAsyncFile> file(export_as_async_file(new ProbeFile));
    Outcome<int> synced;
    file->fsync(synced.done());
    ASSERT_FALSE(ExportBase::op_queue.empty());

    serving.emplace();
    EXPECT_EQ(synced.get().value, 0);
    EXPECT_EQ(synced.thread(), serving->os_thread);
}

}  // namespace
