#pragma once
// The time one file-system request (a read, a stat, a listing) may spend on
// the service. A request can need many store calls (a stat's HEAD and then a
// listing, the pages of a listing, a read's read-ahead and then its own
// blocks), and each call its retries; were each to get time-outs of its own,
// a stalled service would hold the request for many of them. Instead every
// exchange, retry and pause of the request's calls ends by one deadline,
// (retry_times + 1) request time-outs after the clock started: at the
// request's first exchange, or earlier when it starts waiting for store work
// it depends on (another request's refill, a read-ahead chunk). A call made
// once the time is up sends nothing and fails with ETIMEDOUT.
//
// The budget belongs to the request's frame; it follows the request's store
// calls to the store vCPUs through the keltan thread that serves each.

#include <atomic>
#include <cstdint>

#include "keltan/thread/timeout.h"

namespace ZelFileSystem {

class StoreTimeBudget {
public:
    StoreTimeBudget() = default;
    StoreTimeBudget(const StoreTimeBudget&) = delete;
    StoreTimeBudget& operator=(const StoreTimeBudget&) = delete;

    // The budget of the request the calling keltan thread serves, or null:
    // background work (read-ahead chunks, uploads, health checks) keeps each
    // call's own retries.
    static StoreTimeBudget* current();

    // Starts the clock now unless it runs already.
    void start_clock();
    // The end of the budget for exchanges of at most `span_us` in all; the
    // first call fixes the span and starts the clock if nothing did.
    keltan::Timeout deadline(uint64_t span_us);
    // The time is up: never before an exchange told the span.
    bool spent() const;
    // Ends when `other` does: for store work that one request starts and
    // another may wait for.
    void end_with(const StoreTimeBudget& other);
    // How long the request may wait for store work of others (a refill slot,
    // a read-ahead chunk it needs) and still give its own exchange a whole
    // try: one request time-out from the clock's start (started now if
    // nothing did), and never into the budget's last time-out. Never when no
    // service told its time-out.
    keltan::Timeout wait_for_others_deadline();

    // The time-out of one exchange, and the budget of a request, on the
    // service this process talks to; set when a client of it is made.
    static void set_request_timing(uint64_t timeout_us, int retry_times);
    // (retry_times + 1) time-outs, saturated.
    static uint64_t request_span(uint64_t timeout_us, int retry_times);

private:
    std::atomic<uint64_t> started_us_{0};  // keltan::now at the start; 0 until then
    std::atomic<uint64_t> span_us_{0};     // 0 until the first exchange
};

// Makes `budget` (null: none) the calling keltan thread's for the scope's
// life; the one before comes back at its end. Outside keltan threads it does
// nothing.
class StoreTimeBudgetScope {
public:
    explicit StoreTimeBudgetScope(StoreTimeBudget* budget);
    ~StoreTimeBudgetScope();
    StoreTimeBudgetScope(const StoreTimeBudgetScope&) = delete;
    StoreTimeBudgetScope& operator=(const StoreTimeBudgetScope&) = delete;

private:
    bool installed_ = false;
    StoreTimeBudget* previous_ = nullptr;
};

// A budget of its own for the file-system request that the calling thread
// serves, for the life of this object.
class RequestTimeBudget {
public:
    RequestTimeBudget() = default;

private:
    StoreTimeBudget budget_;
    StoreTimeBudgetScope scope_{&budget_};
};

// Starts the clock of the calling thread's budget, when it has one.
inline void start_store_clock() {
    if (StoreTimeBudget* budget = StoreTimeBudget::current()) budget->start_clock();
}

}  // namespace ZelFileSystem
