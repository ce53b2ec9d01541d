#include "keltan/thread/signal.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/io/event_engine.h"
#include "keltan/thread/event_loop.h"
#include "keltan/thread/mutex.h"
#include "keltan/thread/reset_handle.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/vcpu.h"

namespace keltan {

namespace {

constexpr int SIGNAL_MAX = 64;

// A forked child shares the parent's signal descriptor: give it its own.
class SignalResetHandle final : public ResetHandle {
public:
    int reset() override;
};

// The signals routed to the descriptor; the calling thread's mask is set to it.
sigset_t routed_signals;
// The signals whose handler takes the siginfo form.
sigset_t siginfo_signals;
// An installed handler of either form; the form is told by siginfo_signals.
union Handler {
    sighandler_t plain;
    void (*info)(int, siginfo_t*, void*);
};
Handler sighandlers[SIGNAL_MAX + 1];
int sgfd = -1;
EventLoop* eloop = nullptr;
vcpu_base* signal_vcpu = nullptr;
// The thread that runs the loop, known once it waits.
thread* loop_thread = nullptr;
mutex init_mutex;
SignalResetHandle* reset_handler = nullptr;

// Holds init_mutex for a scope. A lock without deadline fails only when
// interrupted, so it is retried.
class InitLock {
public:
    InitLock() {
        while (init_mutex.lock(Timeout::never()) != 0) {
        }
    }
    ~InitLock() { init_mutex.unlock(); }
    InitLock(const InitLock&) = delete;
    InitLock& operator=(const InitLock&) = delete;
};

bool valid_signum(int signum) {
    return static_cast<unsigned>(signum) <= SIGNAL_MAX;
}

int set_thread_mask(const sigset_t& mask) {
    if (sigprocmask(SIG_SETMASK, &mask, nullptr) < 0)
        LOG_ERRNO_RETURN(0, -1, "failed to set sigprocmask()");
    return 0;
}

// A signal is routed to the descriptor exactly while it has a handler.
int update_signal_mask(int signum, sighandler_t old_handler, sighandler_t new_handler) {
    if (!old_handler == !new_handler) return 0;
    if (new_handler) {
        sigaddset(&routed_signals, signum);
    } else {
        sigdelset(&routed_signals, signum);
    }
    return set_thread_mask(routed_signals);
}

void clear_handlers() {
    std::memset(sighandlers, 0, sizeof(sighandlers));
}

// Routes every signal to a new descriptor.
int open_signal_fd() {
    sigfillset(&routed_signals);
    sgfd = signalfd(-1, &routed_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    return sgfd;
}

int wait_signal(void*, EventLoop*) {
    loop_thread = CURRENT;
    if (CURRENT->vcpu->master_engine->wait_for_fd(sgfd, EVENT_READ, Timeout::never()) == 0) return 1;
    if (errno == ETIMEDOUT) {
        // A reset after fork replaced the descriptor: wait on the new one.
        LOG_DEBUG("timeout during wait for signal ", ERRNO());
        return 0;
    }
    LOG_DEBUG("wait for signalfd failed because ", ERRNO(), ", stop watching");
    return -1;
}

siginfo_t to_siginfo(const signalfd_siginfo& record) {
    siginfo_t info{};
    info.si_signo = static_cast<int>(record.ssi_signo);
    info.si_errno = record.ssi_errno;
    info.si_code = record.ssi_code;
    info.si_pid = static_cast<pid_t>(record.ssi_pid);
    info.si_uid = record.ssi_uid;
    return info;
}

// Handles one signal per wake-up; more pending signals keep the descriptor
// readable for the next turns.
int dispatch_signal(void*, EventLoop*) {
    signalfd_siginfo record;
    ssize_t n = ::read(sgfd, &record, sizeof(record));
    if (n < 0) LOG_ERRNO_RETURN(0, 0, "SignalFD read failed");
    if (n == 0) LOG_ERROR_RETURN(0, 0, "SignalFD readable happend but nothing to read");
    if (n != sizeof(record)) LOG_ERROR_RETURN(0, 0, "SignalFD partial read");
    int signum = static_cast<int>(record.ssi_signo);
    if (!valid_signum(signum))
        LOG_ERROR_RETURN(EINVAL, 0, "signal number ", signum, " too big (", SIGNAL_MAX, " maximum)");
    Handler handler = sighandlers[signum];
    if (!handler.plain) return 0;
    if (sigismember(&siginfo_signals, signum)) {
        siginfo_t info = to_siginfo(record);
        handler.info(signum, &info, nullptr);
    } else {
        handler.plain(signum);
    }
    return 0;
}

int SignalResetHandle::reset() {
    if (sgfd < 0) return 0;
    LOG_INFO("reset signalfd by reset handle");
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    clear_handlers();
    ::close(sgfd);
    if (open_signal_fd() < 0) {
        LOG_ERROR("failed to create signalfd() or kqueue() ", ERRNO());
        _exit(1);
    }
    // Nothing is routed until a handler is installed in the child.
    sigemptyset(&routed_signals);
    if (loop_thread) thread_interrupt(loop_thread, ETIMEDOUT);
    return 0;
}

}  // namespace

}  // namespace keltan

using namespace keltan;

extern "C" {

// Only the calling thread's mask changes: the routed set is the signal
// vCPU's, and threads of their own call this at once.
int block_all_signal() {
    sigset_t all;
    sigfillset(&all);
    return set_thread_mask(all);
}

sighandler_t sync_signal(int signum, sighandler_t handler) {
    if (!valid_signum(signum))
        LOG_ERROR_RETURN(EINVAL, nullptr, "signal number ", signum, " too big (", SIGNAL_MAX, " maximum)");
    sighandler_t old = sighandlers[signum].plain;
    sighandlers[signum].plain = handler;
    sigdelset(&siginfo_signals, signum);
    update_signal_mask(signum, old, handler);
    return old;
}

int sync_sigaction(int signum, const struct sigaction* act, struct sigaction* oldact) {
    if (!valid_signum(signum))
        LOG_ERROR_RETURN(EINVAL, -1, "signal number ", signum, " too big (", SIGNAL_MAX, " maximum)");
    sighandler_t old = sighandlers[signum].plain;
    if (oldact) {
        std::memset(oldact, 0, sizeof(*oldact));
        oldact->sa_handler = old;
        oldact->sa_mask = routed_signals;
        oldact->sa_flags = SA_RESTART | (sigismember(&siginfo_signals, signum) ? SA_SIGINFO : 0);
    }
    if (act->sa_flags & SA_SIGINFO) {
        sighandlers[signum].info = act->sa_sigaction;
        sigaddset(&siginfo_signals, signum);
    } else {
        sighandlers[signum].plain = act->sa_handler;
        sigdelset(&siginfo_signals, signum);
    }
    update_signal_mask(signum, old, act->sa_handler);
    return 0;
}

int sync_signal_init() {
    InitLock lock;
    if (sgfd >= 0) return 0;
    clear_handlers();
    if (open_signal_fd() < 0) {
        sgfd = -1;
        LOG_ERRNO_RETURN(0, -1, "failed to create signalfd() or kqueue()");
    }
    eloop = new_event_loop({nullptr, &wait_signal}, {nullptr, &dispatch_signal});
    signal_vcpu = CURRENT->vcpu;
    if (!eloop) {
        ::close(sgfd);
        sgfd = -1;
        LOG_ERROR_RETURN(EFAULT, -1, "failed to thread_create() for signal handling");
    }
    eloop->async_run();
    thread_yield();  // lets the loop begin waiting
    if (!reset_handler) reset_handler = new SignalResetHandle;
    LOG_INFO("signalfd initialized");
    sigemptyset(&routed_signals);
    return set_thread_mask(routed_signals);
}

int sync_signal_fini() {
    {
        InitLock lock;
        if (CURRENT->vcpu != signal_vcpu || sgfd < 0) return 0;
        eloop->stop();
        ::close(sgfd);
        sgfd = -1;
    }
    delete eloop;
    eloop = nullptr;
    loop_thread = nullptr;
    delete reset_handler;
    reset_handler = nullptr;
    LOG_INFO("signalfd finished");
    sigemptyset(&routed_signals);
    return set_thread_mask(routed_signals);
}

}  // extern "C"
