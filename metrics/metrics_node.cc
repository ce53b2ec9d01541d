/*
 * Keeps a node's counters registered with a collector for as long as the node lives, and reads
 * them for that collector's snapshots.
 */
#include "metrics/metrics_node.h"

#include "metrics/metrics_collector.h"
#include "src/common/zelfs_log.h"

namespace ZelFileSystem::Metric {

// One bit per MetricsType value; only the io bit is set at start.
std::atomic<uint32_t> g_enabled_metrics_mask{1u << static_cast<uint32_t>(MetricsType::io)};

MetricsNode::MetricsNode(std::string_view name, MetricsType type)
    : MetricsNode(name, type, MetricsCollector::instance()) {}

MetricsNode::MetricsNode(std::string_view name, MetricsType type, std::shared_ptr<MetricsCollector> collector)
    : name_(name), type_(type), cell_(new CounterCell{}), collector_(std::move(collector)) {
    RELEASE_ASSERT(static_cast<uint32_t>(type) < kMetricsTypeCount);
    collector_->add(this);
}

MetricsNode::~MetricsNode() {
    // Runs before the members are destroyed, as remove() still needs the name and the counters.
    collector_->remove(this);
}

// Each field is loaded atomically but separately, so the three may straddle a concurrent update.
MetricsVal MetricsNode::load(const MetricsVal* v) {
    auto get = [](const uint64_t& field) {
        return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(field)).load(std::memory_order_relaxed);
    };
    return {get(v->latency_us), get(v->bytes), get(v->count)};
}

}  // namespace ZelFileSystem::Metric
