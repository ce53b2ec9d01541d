// One byte bounced between two parties through two pipes, per round trip:
// two keltan threads on one vCPU, each waiting in the vCPU's event engine,
// against two OS threads blocking in read and write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "keltan/common/alog.h"
#include "keltan/io/epoll.h"
#include "keltan/io/epoll_ng.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

namespace {

struct PipePair {
    int ping[2];
    int pong[2];
    explicit PipePair(int flags) {
        if (pipe2(ping, flags) != 0 || pipe2(pong, flags) != 0) std::abort();
    }
    ~PipePair() {
        for (int fd : {ping[0], ping[1], pong[0], pong[1]}) ::close(fd);
    }
};

constexpr char STOP = 0;

// Waits until the pipe is readable, then takes its byte.
char wait_and_read(int fd) {
    char c;
    keltan::CURRENT->vcpu->master_engine->wait_for_fd(fd, keltan::EVENT_READ, keltan::Timeout::never());
    if (::read(fd, &c, 1) != 1) std::abort();
    return c;
}

void send(int fd, char c) {
    if (::write(fd, &c, 1) != 1) std::abort();
}

void* keltan_ponger(void* arg) {
    auto* pipes = static_cast<PipePair*>(arg);
    while (wait_and_read(pipes->ping[0]) != STOP) send(pipes->pong[1], 1);
    return nullptr;
}

void pipe_ping_pong_keltan(benchmark::State& state, keltan::MasterEventEngine* (*new_engine)()) {
    default_logger.level = ALOG_WARN;  // keeps the engines' start and stop lines out of the table
    keltan::vcpu_init(0);
    keltan::CURRENT->vcpu->master_engine = new_engine();
    {
        PipePair pipes(O_NONBLOCK | O_CLOEXEC);
        keltan::join_handle* ponger =
            keltan::thread_enable_join(keltan::thread_create(keltan_ponger, &pipes));
        for (auto _ : state) {
            send(pipes.ping[1], 1);
            wait_and_read(pipes.pong[0]);
        }
        send(pipes.ping[1], STOP);
        keltan::thread_join(ponger);
    }
    keltan::reset_master_event_engine_default();
    keltan::vcpu_fini();
}

void BM_PipePingPong_keltan(benchmark::State& state) {
    pipe_ping_pong_keltan(state, keltan::new_epoll_master_engine);
}
BENCHMARK(BM_PipePingPong_keltan);

void BM_PipePingPong_keltan_epoll_ng(benchmark::State& state) {
    pipe_ping_pong_keltan(state, keltan::new_epoll_ng_master_engine);
}
BENCHMARK(BM_PipePingPong_keltan_epoll_ng);

void BM_PipePingPong_threads(benchmark::State& state) {
    PipePair pipes(O_CLOEXEC);
    std::thread ponger([&] {
        char c;
        while (::read(pipes.ping[0], &c, 1) == 1 && c != STOP) send(pipes.pong[1], 1);
    });
    char c;
    for (auto _ : state) {
        send(pipes.ping[1], 1);
        if (::read(pipes.pong[0], &c, 1) != 1) std::abort();
    }
    send(pipes.ping[1], STOP);
    ponger.join();
}
BENCHMARK(BM_PipePingPong_threads);

}  // namespace
