#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "keltan/io/epoll.h"
#include "keltan/io/epoll_ng.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

namespace keltan::testing {

// Both ends of a pipe, non-blocking, closed on destruction.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void put(char c = 'x') const { EXPECT_EQ(::write(w, &c, 1), 1); }
    char take() const {
        char c = 0;
        EXPECT_EQ(::read(r, &c, 1), 1);
        return c;
    }
};

// A connected pair of UNIX-domain stream sockets, non-blocking.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Runs a callable as a joinable keltan thread of the calling vCPU; the
// callable must outlive the join.
template <typename F>
join_handle* start_thread(F* fn) {
    thread* th = thread_create(
        [](void* arg) -> void* {
            (*static_cast<F*>(arg))();
            return nullptr;
        },
        fn);
    EXPECT_NE(th, nullptr);
    return thread_enable_join(th);
}

inline thread* thread_of(join_handle* jh) {
    return reinterpret_cast<thread*>(jh);
}

struct EngineKind {
    const char* name;
    MasterEventEngine* (*new_master)();
    CascadingEventEngine* (*new_cascading)();
    int conflict_errno;  // of a second waiter for the same kind of a descriptor
};

inline const EngineKind EPOLL{"epoll", new_epoll_master_engine, new_epoll_cascading_engine, EALREADY};
inline const EngineKind EPOLL_NG{"epoll_ng", new_epoll_ng_master_engine, new_epoll_ng_cascading_engine,
                                 EEXIST};

inline void PrintTo(const EngineKind& kind, std::ostream* os) {
    *os << kind.name;
}

inline std::string engine_name(const ::testing::TestParamInfo<EngineKind>& info) {
    return info.param.name;
}

// Makes the test's OS thread a vCPU whose master engine is of one kind.
class VcpuWithEngine {
public:
    explicit VcpuWithEngine(const EngineKind& kind) {
        EXPECT_GE(vcpu_init(0), 1);
        engine_ = kind.new_master();
        EXPECT_NE(engine_, nullptr);
        CURRENT->vcpu->master_engine = engine_;
    }
    ~VcpuWithEngine() {
        reset_master_event_engine_default();
        vcpu_fini();
    }
    VcpuWithEngine(const VcpuWithEngine&) = delete;
    VcpuWithEngine& operator=(const VcpuWithEngine&) = delete;

    MasterEventEngine* engine() const { return engine_; }

private:
    MasterEventEngine* engine_;
};

// A vCPU with a master engine of the kind the test is run for.
class EngineTest : public ::testing::TestWithParam<EngineKind> {
protected:
    VcpuWithEngine vcpu_{GetParam()};
    MasterEventEngine* engine_ = vcpu_.engine();
};

constexpr uint64_t LONG_US = 10'000'000;  // only a guard against hangs

}  // namespace keltan::testing
