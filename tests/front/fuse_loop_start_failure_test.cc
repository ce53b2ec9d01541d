// The session loop when it cannot make its workers: it logs the failure,
// returns the error instead of serving a mount nobody answers, and leaves
// nothing behind, so the same session can still be served afterwards.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "front/fuse_ll.h"
#include "front/fuse_session_setup.h"
#include "keltan/thread/vcpu.h"
#include "metrics/metrics_collector.h"
#include "src/common/zelfs_log.h"
#include "tests/front/mem_fuse_fs.h"
#include "tests/keltan/common/alog_test_util.h"
#include "tests/support/process_end.h"

namespace {

using zelfs::testing::MemFuseFs;
using zelfs::testing::wait_until;

// Threads made with default attributes get a stack no address space can hold, so
// their creation fails, until the scope ends.
class ThreadsCannotStart {
public:
    ThreadsCannotStart() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 47);  // the whole address space
        ok_ = pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~ThreadsCannotStart() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    bool ok() const { return ok_; }

private:
    pthread_attr_t saved_;
    bool ok_ = false;
};

// A session of `fs` mounted on a fresh directory with no loop serving it;
// it is unmounted, destroyed and the bridge's values put back at the end,
// whatever the test got to.
struct UnservedMount {
    explicit UnservedMount(IFileSystemFuseLL* fs) : fs(fs), saved_ops(*get_fuse_ll_oper()) {
        set_fuse_ll_options(FuseLLOptions{});
        set_fuse_ll_fs(fs);
        if (!mkdtemp(dir)) return;
        char arg0[] = "zelfs2-test";
        char* argv[] = {arg0, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        session = new_zelfs_fuse_session(&args, fs);
        fuse_opt_free_args(&args);
        if (session && mount_zelfs_fuse_session(session, dir) != 0) {
            discard_zelfs_fuse_session(session);
            session = nullptr;
        }
    }
    ~UnservedMount() {
        if (session) end_zelfs_fuse_session(session, fs, dir);
        ::umount2(dir, MNT_DETACH);
        ::rmdir(dir);
        *get_fuse_ll_oper() = saved_ops;
        set_fuse_ll_fs(nullptr);
        set_fuse_ll_options(FuseLLOptions{});
    }
    bool mounted() const { return session != nullptr; }

    IFileSystemFuseLL* fs;
    fuse_lowlevel_ops saved_ops;
    char dir[32] = "/tmp/zelfs2-mnt-XXXXXX";
    fuse_session* session = nullptr;
};

TEST(FuseLoopStartFailureTest, AWorkerThatCannotBeCreatedFailsTheLoop) {
    // The collector's own vCPU first, so the count below moves only with workers.
    ZelFileSystem::Metric::MetricsCollector::instance();
    while (keltan::get_vcpu_num() < 1) std::this_thread::yield();
    const int vcpus = keltan::get_vcpu_num();

    MemFuseFs fs;
    fs.add_file("f", "data");
    UnservedMount mount(&fs);
    ASSERT_TRUE(mount.mounted());
    fuse_session* session = mount.session;
    const char* dir = mount.dir;

    CaptureLogOutput capture;
    int failed = 0;
    {
        ScopedLogger scoped{*zelfs_logger_ptr, &capture, ALOG_DEBUG};
        ThreadsCannotStart no_threads;
        ASSERT_TRUE(no_threads.ok());
        failed = serve_zelfs_fuse_session(session, &fs, 4);
    }
    EXPECT_EQ(failed, EAGAIN);
    size_t errors = 0;
    for (const auto& line : capture.lines()) {
        errors += line.level == ALOG_ERROR &&
                  line.text.find("Fail to create thread: " + std::to_string(EAGAIN)) != std::string::npos;
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(keltan::get_vcpu_num(), vcpus);

    // Served again with threads to be had: the mount answers, and an
    // unmount from outside ends the loop cleanly.
    int result = -1;
    std::thread loop([&] { result = serve_zelfs_fuse_session(session, &fs, 4); });
    struct stat st {};
    EXPECT_EQ(::stat((std::string(dir) + "/f").c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, 4);
    ::umount2(dir, MNT_DETACH);
    loop.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(wait_until([&] { return keltan::get_vcpu_num() == vcpus; }));
}

}  // namespace
