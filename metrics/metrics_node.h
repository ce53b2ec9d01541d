#pragma once
// Per-thread metric counters: each reporting site keeps one node per thread
// (a function-local thread_local), which only that thread writes, so that a
// report costs a bit test and three additions with no lock and no atomic
// read-modify-write.
//
//   static thread_local MetricsNode node("lookup", MetricsType::fs);
//   MetricsLatencyHelper timed(&node);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ZelFileSystem::Metric {

enum class MetricsType : uint32_t { io = 0, fs = 1, zel = 2, internal = 3 };

inline constexpr size_t kMetricsTypeCount = 4;
inline constexpr std::string_view kMetricsTypeName[kMetricsTypeCount] = {"io", "fs", "zel", "internal"};

// One bit per MetricsType; a node counts only while its type's bit is set.
// Only io is counted from start-up.
extern std::atomic<uint32_t> g_enabled_metrics_mask;

inline bool metrics_type_enabled(MetricsType type) {
    return (g_enabled_metrics_mask.load(std::memory_order_relaxed) >> static_cast<uint32_t>(type)) & 1;
}

// Latency sum in microseconds, bytes and call count of one node, or the sums
// or deltas of a name in the collector.
struct MetricsVal {
    uint64_t latency_us = 0;
    uint64_t bytes = 0;
    uint64_t count = 0;

    MetricsVal& operator+=(const MetricsVal& o) {
        latency_us += o.latency_us;
        bytes += o.bytes;
        count += o.count;
        return *this;
    }
    friend bool operator==(const MetricsVal&, const MetricsVal&) = default;
};

class MetricsCollector;

class MetricsNode {
public:
    // Registers with the process-wide collector, which it keeps alive.
    MetricsNode(std::string_view name, MetricsType type);
    // Registers with the given collector instead.
    MetricsNode(std::string_view name, MetricsType type, std::shared_ptr<MetricsCollector> collector);
    ~MetricsNode();
    MetricsNode(const MetricsNode&) = delete;
    MetricsNode& operator=(const MetricsNode&) = delete;

    // Adds the three values while the node's type is enabled. Only the
    // owning thread calls this; the collector reads the counters meanwhile,
    // hence the relaxed atomic stores of a plain load and add.
    void report(uint64_t latency_us, uint64_t bytes, uint64_t count) {
        if (!metrics_type_enabled(type_)) return;
        add(cell_->val.latency_us, latency_us);
        add(cell_->val.bytes, bytes);
        add(cell_->val.count, count);
    }

    std::string_view name() const { return name_; }
    MetricsVal* counters() const { return &cell_->val; }

    // A consistent-enough copy for the collector, read with relaxed loads.
    static MetricsVal load(const MetricsVal* v);

private:
    static void add(uint64_t& field, uint64_t value) {
        std::atomic_ref<uint64_t> ref(field);
        ref.store(ref.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    }

    // A cache line of its own, so that threads reporting to nodes of one
    // name never write to a line that another thread writes.
    struct alignas(64) CounterCell {
        MetricsVal val;
    };

    std::string_view name_;
    MetricsType type_;
    std::unique_ptr<CounterCell> cell_;
    std::shared_ptr<MetricsCollector> collector_;
};

// Reports the time its scope took, in microseconds, with a count of one.
class MetricsLatencyHelper {
public:
    explicit MetricsLatencyHelper(MetricsNode* node) : node_(node), start_(std::chrono::steady_clock::now()) {}
    ~MetricsLatencyHelper() {
        auto elapsed = std::chrono::steady_clock::now() - start_;
        node_->report(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000, 0, 1);
    }
    MetricsLatencyHelper(const MetricsLatencyHelper&) = delete;
    MetricsLatencyHelper& operator=(const MetricsLatencyHelper&) = delete;

private:
    MetricsNode* node_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace ZelFileSystem::Metric
