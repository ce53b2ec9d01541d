#pragma once
// What every background thread of the file system shares: no signal may land
// on it, it runs a runtime of its own, and it looks at the stop flag at least
// every 100 ms.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

namespace ZelFileSystem {

inline constexpr uint64_t kStopPollUs = 100'000;

// Runs body on a new OS thread that starts with every signal blocked, so no
// signal meant for the main thread can land on it before it blocks them.
template <typename Body>
std::thread start_service_thread(Body&& body) {
    sigset_t all, old;
    sigfillset(&all);
    const bool blocked = pthread_sigmask(SIG_BLOCK, &all, &old) == 0;
    std::thread thread(std::forward<Body>(body));
    if (blocked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

// Blocks every signal of the calling OS thread and starts a runtime on it;
// 0, or -1 (logged with `what`) when the runtime cannot start.
int start_service_runtime(const char* what);
// Tears the runtime down again; its result.
int stop_service_runtime();
// Sleeps in 100 ms steps until `stop` is set.
void sleep_until_stopped(const std::atomic<bool>& stop);

}  // namespace ZelFileSystem
