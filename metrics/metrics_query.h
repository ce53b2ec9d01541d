#pragma once
// Queries over the collector's history: per-name results, the text table of
// the `stats` command, the flat map of the Prometheus endpoint, and the
// switch of the metric types that are counted.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "metrics/metrics_collector.h"

namespace ZelFileSystem::Metric {

// One name over an interval.
struct MetricsResult {
    uint64_t avg_latency_us = 0;
    uint64_t count = 0;
    uint64_t qps = 0;
    uint64_t bytes = 0;
    uint64_t bandwidth = 0;  // bytes per second
};

// Names with calls in the interval, in ascending byte order.
using MetricsResults = std::map<std::string_view, MetricsResult>;

// Each form over the last `seconds` (at most the 600 s of history), of the
// process-wide collector or of the given one.
MetricsResults get_metrics(MetricsCollector& collector, uint64_t seconds);
MetricsResults get_metrics(uint64_t seconds);

// "Metrics: " and one line per name, the object-store names in a second
// block; the empty string when no name had calls.
std::string get_metrics_string(MetricsCollector& collector, uint64_t seconds);
std::string get_metrics_string(uint64_t seconds);

// name + "_latency", "_cnt", "_qps", "_bandwidth" and "_bytes" for each name.
std::map<std::string, uint64_t> get_metrics_map(MetricsCollector& collector, uint64_t seconds);
std::map<std::string, uint64_t> get_metrics_map(uint64_t seconds);

// Enables io and every type named in the comma-separated filter, or all
// types when the filter contains "all"; returns the reply text.
std::string set_enabled_metrics(std::string_view filter);

}  // namespace ZelFileSystem::Metric
