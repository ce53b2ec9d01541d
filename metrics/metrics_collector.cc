/*
 * Turns ever-growing per-node counters into a history of half-second deltas. Nodes register their
 * counters through add() and remove(); a thread with its own runtime calls snapshot() from a
 * timer, which sums the counters by name and stores the change since the previous totals; queries
 * add up the newest entries. One mutex guards the registry, the history and the totals.
 */
#include "metrics/metrics_collector.h"

#include <algorithm>

#include "keltan/init.h"
#include "keltan/thread/signal.h"
#include "keltan/thread/thread.h"
#include "keltan/thread/timer.h"
#include "src/common/zelfs_log.h"

namespace ZelFileSystem::Metric {

namespace {

constexpr uint64_t kStopPollUs = 100'000;

// Whether any field fell since `last`: a thread whose node went away took its
// counts with it, so the difference would wrap.
bool any_fell(const MetricsVal& now, const MetricsVal& last) {
    return now.latency_us < last.latency_us || now.bytes < last.bytes || now.count < last.count;
}

MetricsVal minus(const MetricsVal& a, const MetricsVal& b) {
    return {a.latency_us - b.latency_us, a.bytes - b.bytes, a.count - b.count};
}

}  // namespace

MetricsMap& operator+=(MetricsMap& a, const MetricsMap& b) {
    for (const auto& [name, val] : b) a[name] += val;
    return a;
}

MetricsMap operator+(const MetricsMap& a, const MetricsMap& b) {
    MetricsMap sum = a;
    return sum += b;
}

std::shared_ptr<MetricsCollector> MetricsCollector::instance() {
    static std::shared_ptr<MetricsCollector> collector = std::make_shared<MetricsCollector>(true);
    return collector;
}

MetricsCollector::MetricsCollector(bool run_thread) {
    // Reserved before the thread starts, since snapshot() may append to history_ at once.
    history_.reserve(kMaxHistorySize);
    if (run_thread) thread_ = std::thread([this] { run(); });
    ZLOG_INFO("Create metrics collector");
}

MetricsCollector::~MetricsCollector() {
    stop_ = true;
    // run() looks at stop_ every 100 ms; the join keeps the members alive until it has returned.
    if (thread_.joinable()) thread_.join();
    ZLOG_INFO("Destroy metrics collector");
}

void MetricsCollector::run() {
    ::block_all_signal();
    if (keltan::init(keltan::INIT_EVENT_EPOLL, 0, {}) < 0) {
        ZLOG_ERROR("metrics collector cannot start its runtime ", ERRNO());
        return;
    }
    {
        // The inner scope destroys the timer before fini() ends the runtime it runs on.
        keltan::Timer timer(kSnapshotIntervalUs, {this, [](void* self) -> uint64_t {
                                                      static_cast<MetricsCollector*>(self)->snapshot();
                                                      return kSnapshotIntervalUs;
                                                  }});
        while (!stop_) keltan::thread_usleep(kStopPollUs);
    }
    keltan::fini();
}

void MetricsCollector::add(MetricsNode* node) {
    std::lock_guard lock(mutex_);
    // The map keys are views that own no characters, so a name must outlive its entries here and
    // in the history.
    registry_[node->name()].push_back(node->counters());
}

void MetricsCollector::remove(MetricsNode* node) {
    std::lock_guard lock(mutex_);
    auto it = registry_.find(node->name());
    if (it == registry_.end()) return;
    std::erase(it->second, node->counters());
    if (it->second.empty()) registry_.erase(it);
}

void MetricsCollector::snapshot() {
    std::lock_guard lock(mutex_);
    MetricsMap totals;
    for (const auto& [name, counters] : registry_) {
        MetricsVal sum;
        // A node being destroyed waits for mutex_ in remove(), so its counters stay valid during
        // this walk.
        for (const MetricsVal* v : counters) sum += MetricsNode::load(v);
        totals[name] = sum;
    }
    MetricsMap delta;
    for (const auto& [name, now] : totals) {
        auto last = last_totals_.find(name);
        // A count going from 100 to 130 gives 30; a new name, or one that fell from 100 to 40,
        // enters with its current value, 40.
        MetricsVal d = (last == last_totals_.end() || any_fell(now, last->second)) ? now : minus(now, last->second);
        if (d.count != 0) delta.emplace(name, d);
    }
    if (history_.size() < kMaxHistorySize) {
        history_.push_back(std::move(delta));
    } else {
        history_[ring_pos_] = std::move(delta);
    }
    // Equals history_.size() until the ring is full, then wraps to 0 and points at the oldest
    // entry, the next to be overwritten.
    ring_pos_ = (ring_pos_ + 1) % kMaxHistorySize;
    last_totals_ = std::move(totals);
}

double MetricsCollector::get_history_and_elapsed_sec(uint64_t seconds, MetricsMap& out) {
    std::lock_guard lock(mutex_);
    const size_t cur_size = history_.size();
    // Two snapshots a second; compared before doubling so that no count of
    // seconds can wrap into a short window.
    const size_t n = seconds >= cur_size ? cur_size : std::min<size_t>(cur_size, seconds * 2);
    size_t index = ring_pos_;
    // Walking back past index 0 is valid only in a full ring. With ring_pos_ 1 and n 3, the
    // entries read are 0, 1199 and 1198.
    if (index < n) RELEASE_ASSERT(cur_size == kMaxHistorySize);
    for (size_t i = 0; i < n; ++i) {
        index = (index == 0 ? cur_size : index) - 1;
        out += history_[index];
    }
    // Asking for 60 seconds of a full ring sums 120 entries and returns 60.0; with only 10 entries
    // stored it returns 5.0.
    return n * 0.5;
}

}  // namespace ZelFileSystem::Metric
