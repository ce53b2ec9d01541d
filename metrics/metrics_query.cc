/*
 * Turns the collector's summed counters into averages and rates, then into table text or a flat
 * map. Each query goes through get_metrics, which divides the sums by the calls and by the elapsed
 * time the collector returns; the text and map forms only lay out its results. The overloads
 * without a collector use the process-wide one. Apart from the queries, set_enabled_metrics
 * replaces the mask that MetricsNode::report tests before it counts.
 */
#include "metrics/metrics_query.h"

namespace ZelFileSystem::Metric {

namespace {

constexpr size_t kNameWidth = 35;
constexpr size_t kColumnWidth = 15;

// `text` left-aligned in `width` columns; longer text is kept whole.
void append_padded(std::string& out, const std::string& text, size_t width) {
    out += text;
    if (text.size() < width) out.append(width - text.size(), ' ');
}

// At most three divisions by 1000: B/s up to 9999, then the first unit that
// keeps the value readable.
std::string bandwidth_text(uint64_t bw) {
    // The limit keeps the shown number to four digits up to MB/s: 9,999,999 prints as 9999 KB/s,
    // while 10,000,000 is cut to 10,000 first and prints as 10 MB/s.
    constexpr uint64_t kKeepBelow = 10'000'000;
    if (bw <= 9999) return std::to_string(bw) + " B/s";
    if (bw < kKeepBelow) return std::to_string(bw / 1000) + " KB/s";
    bw /= 1000;
    if (bw < kKeepBelow) return std::to_string(bw / 1000) + " MB/s";
    return std::to_string(bw / 1000'000) + " GB/s";
}

std::string table_line(std::string_view name, const MetricsResult& r) {
    std::string line;
    append_padded(line, std::string(name), kNameWidth);
    append_padded(line, "lat: " + std::to_string(r.avg_latency_us) + " us", kColumnWidth);
    // The trailing blank keeps the bandwidth apart from a rate long enough to fill the column.
    append_padded(line, "qps: " + std::to_string(r.qps) + " ", kColumnWidth);
    if (r.bandwidth != 0) append_padded(line, "bw: " + bandwidth_text(r.bandwidth), kColumnWidth);
    line += '\n';
    return line;
}

}  // namespace

MetricsResults get_metrics(MetricsCollector& collector, uint64_t seconds) {
    MetricsMap sums;
    const double elapsed = collector.get_history_and_elapsed_sec(seconds, sums);
    // The keys are views and own no text, so the names must outlive the results.
    MetricsResults results;
    for (const auto& [name, v] : sums) {
        // Without calls the average below would divide by zero.
        if (v.count == 0) continue;
        results[name] = {v.latency_us / v.count, v.count, static_cast<uint64_t>(v.count / elapsed), v.bytes,
                         static_cast<uint64_t>(v.bytes / elapsed)};
    }
    return results;
}

MetricsResults get_metrics(uint64_t seconds) {
    return get_metrics(*MetricsCollector::instance(), seconds);
}

std::string get_metrics_string(MetricsCollector& collector, uint64_t seconds) {
    const MetricsResults results = get_metrics(collector, seconds);
    if (results.empty()) return {};
    std::string first, second;
    for (const auto& [name, r] : results) (name.starts_with("zel") ? second : first) += table_line(name, r);
    std::string out = "Metrics: \n" + first;
    // Table lines end in a newline already, so this one leaves a blank line between the blocks.
    if (!second.empty()) out += "\n" + second;
    return out;
}

std::string get_metrics_string(uint64_t seconds) {
    return get_metrics_string(*MetricsCollector::instance(), seconds);
}

std::map<std::string, uint64_t> get_metrics_map(MetricsCollector& collector, uint64_t seconds) {
    std::map<std::string, uint64_t> out;
    for (const auto& [name, r] : get_metrics(collector, seconds)) {
        const std::string n(name);
        out[n + "_latency"] = r.avg_latency_us;
        out[n + "_cnt"] = r.count;
        out[n + "_qps"] = r.qps;
        out[n + "_bandwidth"] = r.bandwidth;
        out[n + "_bytes"] = r.bytes;
    }
    return out;
}

std::map<std::string, uint64_t> get_metrics_map(uint64_t seconds) {
    return get_metrics_map(*MetricsCollector::instance(), seconds);
}

std::string set_enabled_metrics(std::string_view filter) {
    constexpr uint32_t kIo = 1u << static_cast<uint32_t>(MetricsType::io);
    if (filter.find("all") != std::string_view::npos) {
        g_enabled_metrics_mask = (1u << kMetricsTypeCount) - 1;
        return "Enabled all metrics.";
    }
    // Starts from io alone, not from the current mask, so a type enabled earlier and not named now
    // is switched off.
    uint32_t mask = kIo;
    std::string reply = "Enabled metrics: io metrics";
    while (!filter.empty()) {
        const size_t comma = filter.find(',');
        const std::string_view piece = filter.substr(0, comma);
        filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
        for (uint32_t type = 0; type < kMetricsTypeCount; ++type) {
            // Pieces must match a type name exactly; others, such as one with a blank, are dropped
            // without a word in the reply. "fs,zel" gives mask 1 | 2 | 4 = 7.
            if (piece != kMetricsTypeName[type]) continue;
            mask |= 1u << type;
            reply += ", " + std::string(piece) + " metrics";
        }
    }
    g_enabled_metrics_mask = mask;
    return reply;
}

}  // namespace ZelFileSystem::Metric
