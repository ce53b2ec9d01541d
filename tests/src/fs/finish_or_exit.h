#pragma once
// Waits for a call that a test runs on a thread of its own. A call still
// running after a minute is a deadlock that no teardown can undo: the test
// fails, `abandon` lets go of what must not outlive the process (a mount),
// and the binary ends at once instead of hanging until ctest gives up.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

namespace ZelFileSystem::testing {

inline void finish_or_exit(std::future<int>& call, const char* what, int want,
                           const std::function<void()>& abandon = {}) {
    if (call.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << what << " never finished: the requests deadlocked";
        if (abandon) abandon();
        std::fflush(stdout);
        std::_Exit(EXIT_FAILURE);
    }
    EXPECT_EQ(call.get(), want) << what;
}

}  // namespace ZelFileSystem::testing
