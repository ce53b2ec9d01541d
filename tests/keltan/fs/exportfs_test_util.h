#pragma once
// Pieces of the facade tests: an OS thread that serves the facades, the
// outcome of one asynchronous call, and a file that shows where it is called.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "keltan/fs/exportfs.h"
#include "keltan/fs/virtual_file.h"
#include "runtime_scope.h"
#include "tests/keltan/thread/vcpu_fixture.h"

// Generous: only there to turn a hang into a failure.
inline constexpr auto HANG_LIMIT = std::chrono::seconds(20);

using keltan::testing::sleep_until;

// An OS thread that is a vCPU running the layer from construction until
// destruction (or stop()); `during_stop` runs on it right before the stop.
class ServingVcpu {
public:
    explicit ServingVcpu(unsigned pool_capacity = 0) {
        auto init_result = started_.get_future();
        thread_ = std::thread([this, pool_capacity] {
            RuntimeScope runtime;
            os_thread = std::this_thread::get_id();
            started_.set_value(exportfs_init(pool_capacity));
            sleep_until([this] { return stopping_.load(); });
            fini_result = exportfs_fini();
            stopped = true;
        });
        EXPECT_EQ(init_result.get(), 0);
    }
    ~ServingVcpu() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        thread_.join();
    }

    std::thread::id os_thread;
    int fini_result = -2;
    std::atomic<bool> stopped{false};

private:
    std::promise<int> started_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The result record of one asynchronous call, copied out of `done`, with the
// OS thread `done` ran on.
template <typename T>
class Outcome {
public:
    keltan::fs::Done<T> done() { return keltan::fs::Done<T>::template make<&Outcome::on_done>(this); }

    const keltan::fs::AsyncResult<T>& get() {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(cond_.wait_for(lock, HANG_LIMIT, [this] { return ready_; }));
        return result_;
    }
    bool ready() {
        std::lock_guard<std::mutex> guard(mutex_);
        return ready_;
    }
    std::thread::id thread() {
        get();
        return thread_;
    }

private:
    int on_done(keltan::fs::AsyncResult<T>* r) {
        std::lock_guard<std::mutex> guard(mutex_);
        result_ = *r;
        thread_ = std::this_thread::get_id();
        ready_ = true;
        cond_.notify_all();
        return 0;
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    keltan::fs::AsyncResult<T> result_{};
    std::thread::id thread_;
    bool ready_ = false;
};

// A file of eight zero bytes without extended attributes that answers
// vioctl(request, int n) with request + n and reports its calls and deletion.
class ProbeFile : public keltan::fs::VirtualFile {
public:
    ~ProbeFile() override {
        if (on_delete) on_delete();
    }

    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (on_pread) on_pread();
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        const size_t n = offset >= SIZE ? 0 : std::min<size_t>(count, SIZE - offset);
        memset(buf, 0, n);
        return n;
    }
    ssize_t pwrite(const void*, size_t count, off_t) override { return count; }
    int vioctl(int request, va_list args) override { return request + va_arg(args, int); }

    int close() override { return 0; }
    keltan::fs::IFileSystem* filesystem() override { return nullptr; }
    int fsync() override { return 0; }
    int fdatasync() override { return 0; }
    int fchmod(mode_t) override { return 0; }
    int fchown(uid_t, gid_t) override { return 0; }
    int fstat(struct stat* buf) override {
        *buf = {};
        buf->st_size = SIZE;
        return 0;
    }
    int ftruncate(off_t) override { return 0; }

    static constexpr off_t SIZE = 8;
    std::function<void()> on_pread;
    std::function<void()> on_delete;
};
