#pragma once
// The process-wide collector: knows every node's counters by name, sums them
// twice a second into a ten-minute ring of per-interval deltas, and answers
// queries over the last N seconds of that history.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "metrics/metrics_node.h"

namespace ZelFileSystem::Metric {

using MetricsMap = std::unordered_map<std::string_view, MetricsVal>;

// Adds every entry of `b` to `a` field by field, inserting those `a` lacks.
MetricsMap& operator+=(MetricsMap& a, const MetricsMap& b);
// A copy of `a` with `b` added.
MetricsMap operator+(const MetricsMap& a, const MetricsMap& b);

class MetricsCollector {
public:
    static constexpr size_t kMaxHistorySize = 1200;
    static constexpr uint64_t kSnapshotIntervalUs = 500'000;

    // The process-wide collector, created on the first call with its thread
    // running, and released at exit once no node holds it any more.
    static std::shared_ptr<MetricsCollector> instance();

    // With `run_thread` false no snapshot is taken unless snapshot() is
    // called, which is how tests drive the history.
    explicit MetricsCollector(bool run_thread);
    ~MetricsCollector();
    MetricsCollector(const MetricsCollector&) = delete;
    MetricsCollector& operator=(const MetricsCollector&) = delete;

    void add(MetricsNode* node);
    void remove(MetricsNode* node);

    // Appends the delta of every name since the previous snapshot to the
    // history (names without calls left out).
    void snapshot();

    // Sums the most recent snapshots that cover `seconds` into `out` and
    // returns the seconds they cover.
    double get_history_and_elapsed_sec(uint64_t seconds, MetricsMap& out);

private:
    void run();

    std::unordered_map<std::string_view, std::vector<MetricsVal*>> registry_;
    std::mutex mutex_;
    std::vector<MetricsMap> history_;
    size_t ring_pos_ = 0;
    MetricsMap last_totals_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ZelFileSystem::Metric
