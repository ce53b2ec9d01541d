#pragma once
// keltan::Timeout: the deadline that every blocking call takes by value.

#include <cstdint>

#include "keltan/thread/clock.h"

namespace keltan {

// An absolute deadline in microseconds of keltan::now. 0 has already
// expired; all bits set (written -1) never expires.
class Timeout {
public:
    static constexpr uint64_t NEVER = UINT64_MAX;

    // No deadline.
    constexpr Timeout() = default;
    // A deadline `duration_us` from now, saturating to never; a duration of 0
    // gives the expired deadline 0 and -1 gives never.
    Timeout(uint64_t duration_us) : deadline_(from_duration(duration_us)) {}  // NOLINT: implicit on purpose

    static constexpr Timeout at(uint64_t deadline_us) {
        Timeout t;
        t.deadline_ = deadline_us;
        return t;
    }
    static constexpr Timeout never() { return Timeout(); }

    // The absolute deadline.
    uint64_t expiry() const { return deadline_; }
    // Microseconds left, 0 once the deadline has passed.
    uint64_t timeout() const {
        const uint64_t t = now.load(std::memory_order_relaxed);
        return deadline_ > t ? deadline_ - t : 0;
    }
    bool expired() const { return deadline_ <= now.load(std::memory_order_relaxed); }
    bool is_never() const { return deadline_ == NEVER; }

    friend constexpr bool operator==(Timeout a, Timeout b) = default;

private:
    static uint64_t from_duration(uint64_t d) {
        if (d == 0) return 0;
        const uint64_t t = now.load(std::memory_order_relaxed);
        return d > NEVER - t ? NEVER : t + d;
    }

    uint64_t deadline_ = NEVER;
};

}  // namespace keltan
