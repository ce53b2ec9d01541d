/*
 * Ties a request's time budget to the keltan thread that serves it and turns the budget into
 * deadlines. A scope object stores the pointer in a thread-specific slot, and store calls read it
 * back through current(). Start time and span begin at 0, meaning unset, and a
 * compare-and-exchange lets the first caller fix each, so calls on several threads share one end.
 * The process-wide request timing serves as the span while no exchange has told one.
 */
#include "store/store_time_budget.h"

#include <algorithm>

#include "keltan/thread/clock.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/thread_key.h"
#include "src/common/zelfs_log.h"

namespace ZelFileSystem {
namespace {

// The key under which each keltan thread keeps its budget; an impossible key
// (every budget then absent) when the runtime has none left.
keltan::thread_key_t budget_key() {
    static const keltan::thread_key_t key = [] {
        keltan::thread_key_t k = 0;
        if (const int e = keltan::thread_key_create(&k, nullptr); e != 0) {
            ZLOG_WARN("no keltan thread key for request time budgets (error `): store calls keep their own retries",
                      e);
            return keltan::THREAD_KEYS_MAX;
        }
        return k;
    }();
    return key;
}

uint64_t saturating_sum(uint64_t a, uint64_t b) {
    return b > keltan::Timeout::NEVER - a ? keltan::Timeout::NEVER : a + b;
}

// What set_request_timing was told; 0 until then.
std::atomic<uint64_t> g_timeout_us{0};
std::atomic<uint64_t> g_span_us{0};

}  // namespace

StoreTimeBudget* StoreTimeBudget::current() {
    if (!keltan::CURRENT) return nullptr;
    return static_cast<StoreTimeBudget*>(keltan::thread_getspecific(budget_key()));
}

void StoreTimeBudget::start_clock() {
    uint64_t unset = 0;
    started_us_.compare_exchange_strong(unset, keltan::now.load(std::memory_order_relaxed));
}

// Once a span is set, later ones are ignored: with 30 s told and the clock started 12 s ago, the
// result lies 18 s ahead whatever this call passes.
keltan::Timeout StoreTimeBudget::deadline(uint64_t span_us) {
    uint64_t unset = 0;
    span_us_.compare_exchange_strong(unset, span_us);
    start_clock();
    return keltan::Timeout::at(saturating_sum(started_us_.load(), span_us_.load()));
}

bool StoreTimeBudget::spent() const {
    const uint64_t started = started_us_.load(), span = span_us_.load();
    return started != 0 && span != 0 && keltan::Timeout::at(saturating_sum(started, span)).expired();
}

keltan::Timeout StoreTimeBudget::wait_for_others_deadline() {
    const uint64_t timeout = g_timeout_us.load(std::memory_order_relaxed);
    if (timeout == 0) return keltan::Timeout::never();
    start_clock();
    const uint64_t told = span_us_.load();
    const uint64_t span = told != 0 ? told : g_span_us.load(std::memory_order_relaxed);
    // With a 10 s time-out and two retries the span is 30 s and the wait min(10, 20) = 10 s.
    // Without retries the span is 10 s and the wait 0, so the deadline is the clock's start
    // itself.
    const uint64_t wait = std::min(timeout, span > timeout ? span - timeout : 0);
    return keltan::Timeout::at(saturating_sum(started_us_.load(), wait));
}

void StoreTimeBudget::set_request_timing(uint64_t timeout_us, int retry_times) {
    g_timeout_us.store(timeout_us, std::memory_order_relaxed);
    g_span_us.store(request_span(timeout_us, retry_times), std::memory_order_relaxed);
}

uint64_t StoreTimeBudget::request_span(uint64_t timeout_us, int retry_times) {
    const uint64_t attempts = uint64_t(std::max(retry_times, 0)) + 1;
    // Dividing first finds an overflow before the product could wrap; a negative retry count was
    // taken as 0 above.
    return timeout_us > keltan::Timeout::NEVER / attempts ? keltan::Timeout::NEVER : timeout_us * attempts;
}

// Copies the values as they stand now; what `other` sets later is not followed.
void StoreTimeBudget::end_with(const StoreTimeBudget& other) {
    started_us_.store(other.started_us_.load());
    span_us_.store(other.span_us_.load());
}

StoreTimeBudgetScope::StoreTimeBudgetScope(StoreTimeBudget* budget) {
    if (!keltan::CURRENT) return;
    previous_ = StoreTimeBudget::current();
    installed_ = keltan::thread_setspecific(budget_key(), budget) == 0;
}

StoreTimeBudgetScope::~StoreTimeBudgetScope() {
    // Nested scopes must end in reverse order, or an outer budget would be put back too early.
    if (installed_) keltan::thread_setspecific(budget_key(), previous_);
}

}  // namespace ZelFileSystem
