#pragma once
// Waits for a call that a test runs on a thread of its own. A call that makes
// no progress for a minute is a deadlock that no teardown can undo: the test
// fails, `abandon` lets go of what must not outlive the process (a mount),
// and the binary ends at once instead of hanging until ctest gives up. A call
// of many rounds counts them in `progress`: however slow a busy machine makes
// it, it is waited for as long as the count still moves. Without a count the
// call itself is the only progress there is.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

namespace ZelFileSystem::testing {

inline void finish_or_exit(std::future<int>& call, const char* what, int want,
                           const std::function<void()>& abandon = {},
                           const std::atomic<uint64_t>* progress = nullptr) {
    uint64_t seen = progress ? progress->load() : 0;
    while (call.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        const uint64_t now = progress ? progress->load() : seen;
        if (now != seen) {
            seen = now;
            continue;
        }
        ADD_FAILURE() << what << " never finished: the requests deadlocked";
        if (abandon) abandon();
        std::fflush(stdout);
        std::_Exit(EXIT_FAILURE);
    }
    EXPECT_EQ(call.get(), want) << what;
}

}  // namespace ZelFileSystem::testing
