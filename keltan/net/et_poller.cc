// The edge-triggered poller of an OS thread: an epoll instance in which
// edge-triggered sockets stay registered, and an event loop on the thread's
// vCPU that waits for it in the master engine and wakes the sockets' waiters.

#include <sys/epoll.h>
#include <unistd.h>

#include "keltan/io/event_engine.h"
#include "keltan/net/et_socket.h"
#include "keltan/thread/event_loop.h"
#include "keltan/thread/vcpu.h"

namespace keltan::net {

namespace {

// Zero means that this OS thread has no poller, which is why watch and unwatch test for <= 0.
thread_local int et_epfd = 0;
thread_local EventLoop* et_loop = nullptr;

constexpr uint64_t kPollPeriodUs = 1000;
constexpr int kMaxEvents = 1024;

struct ETPoller {
    // Sleeps in the master engine until the epoll descriptor itself is readable. Gives 1 when
    // there are events to collect, 0 when the 1000 us period ends without any, and -1 on another
    // failure.
    static int waiter(void*, EventLoop*) {
        if (CURRENT->vcpu->master_engine->wait_for_fd(et_epfd, EVENT_READ, Timeout(kPollPeriodUs)) == 0)
            return 1;
        return errno == ETIMEDOUT ? 0 : -1;
    }

    static int notify(void*, EventLoop*) {
        epoll_event events[kMaxEvents];
        // The waiter has already done the sleeping, so this only collects. A failure gives -1 and
        // skips the loop; events beyond 1024 stay queued for a later call.
        const int n = epoll_wait(et_epfd, events, kMaxEvents, 0);
        for (int i = 0; i < n; ++i) static_cast<NotifyContext*>(events[i].data.ptr)->notify(events[i].events);
        return 0;
    }
};

}  // namespace

// One report can wake several slots: EPOLLIN | EPOLLOUT wakes both reader and writer. An empty
// slot is skipped without recording the event, because wait_for_state tries its call before it
// sleeps and so sees readiness that came earlier.
void NotifyContext::notify(uint32_t events) {
    auto wake = [this](Slot slot) {
        if (waiters_[slot]) thread_interrupt(waiters_[slot], ENXIO);
    };
    if (events & (EPOLLIN | EPOLLRDHUP)) wake(kReader);
    if (events & EPOLLOUT) wake(kWriter);
    if (events & EPOLLERR) wake(kError);
}

void NotifyContext::watch(int fd) {
    if (et_epfd <= 0 || fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    // The epoll instance keeps this bare pointer, so the context must stay alive until unwatch.
    ev.data.ptr = this;
    epoll_ctl(et_epfd, EPOLL_CTL_ADD, fd, &ev);
}

// Must run on the OS thread that called watch, as et_epfd is per thread, and before the descriptor
// is closed.
void NotifyContext::unwatch(int fd) {
    if (et_epfd <= 0 || fd < 0) return;
    epoll_ctl(et_epfd, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace keltan::net

using keltan::net::ETPoller;

int et_poller_init() {
    using namespace keltan;
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return -1;
    EventLoop* loop = new_event_loop({nullptr, &ETPoller::waiter}, {nullptr, &ETPoller::notify});
    if (!loop) {
        ::close(fd);
        return -1;
    }
    // Set before the loop starts, because its callbacks read et_epfd.
    net::et_epfd = fd;
    net::et_loop = loop;
    loop->async_run();
    return fd;
}

void et_poller_fini() {
    using namespace keltan::net;
    // The loop goes first since it waits on the descriptor closed next. Resetting et_epfd to 0
    // turns a later unwatch on this thread into a no-op.
    if (et_loop) et_loop->stop();
    if (et_epfd > 0) ::close(et_epfd);
    et_epfd = 0;
    delete et_loop;
    et_loop = nullptr;
}
