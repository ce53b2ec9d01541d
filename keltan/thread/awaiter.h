#pragma once
// The waiting half of a hand-over between OS threads: a keltan thread parks
// on a semaphore, a plain OS thread on a promise and future, until resume().

#include <future>
#include <optional>

#include "keltan/thread/semaphore.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/timeout.h"

namespace keltan {

// Chooses by the constructing thread: a keltan thread or a plain OS thread.
struct AutoContext {};
// Always the promise and future, also on a keltan thread.
struct StdContext {};

template <typename Context>
class Awaiter;

template <>
class Awaiter<AutoContext> {
public:
    Awaiter() : Awaiter(CURRENT != nullptr) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;

    // Waits for resume(): 0, or -1 with ETIMEDOUT (or ESHUTDOWN on a keltan
    // thread being shut down). Other interrupts of a keltan thread are ignored.
    int suspend(Timeout deadline = Timeout::never());
    // Wakes the waiter; from any OS thread, exactly once.
    void resume();

protected:
    explicit Awaiter(bool in_keltan) : in_keltan_(in_keltan) {
        // The promise costs an allocation, so only a plain OS thread gets one.
        if (!in_keltan_) future_ = promise_.emplace().get_future();
    }

private:
    semaphore sem_;
    std::optional<std::promise<void>> promise_;
    std::future<void> future_;
    const bool in_keltan_;
};

template <>
class Awaiter<StdContext> : public Awaiter<AutoContext> {
public:
    Awaiter() : Awaiter<AutoContext>(false) {}
};

}  // namespace keltan
