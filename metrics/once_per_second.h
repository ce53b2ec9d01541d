#pragma once
// Lets at most one log line a second through and counts the others, for
// lines that whoever can reach a port can cause.

#include <cstdint>
#include <limits>
#include <mutex>

namespace ZelFileSystem::Metric {

class OncePerSecond {
public:
    // Whether an event in the second `now` is logged: not when one was in
    // that second already. When it is, `skipped` receives how many were not
    // since the last that was.
    bool admit(int64_t now, uint64_t& skipped) {
        std::lock_guard lock(mutex_);
        if (now == last_) {
            ++skipped_;
            return false;
        }
        last_ = now;
        skipped = skipped_;
        skipped_ = 0;
        return true;
    }

private:
    std::mutex mutex_;
    int64_t last_ = std::numeric_limits<int64_t>::min();
    uint64_t skipped_ = 0;
};

}  // namespace ZelFileSystem::Metric
