/*
 * Answers HTTP requests with metrics as text. handle_request compares the target: on a match,
 * metrics_body formats the map queried for the configured interval; otherwise failed_resp fills in
 * an empty 404 and log_refused may write a line. The limiter that log_refused asks is the only
 * state kept between requests.
 */
#include "metrics/metric_handler.h"

#include <chrono>
#include <string>

#include "metrics/metrics_flags.h"
#include "metrics/metrics_query.h"
#include "src/common/utils.h"
#include "src/common/zelfs_log.h"

// Read anew on each request, so a changed value applies from the next one.
DEFINE_uint64(metrics_interval, 60, "metrics collection interval in seconds");

namespace ZelFileSystem::Metric {

namespace {

// Prometheus wants a help text after each name.
constexpr std::string_view kMetricsHelp[] = {
    "Bytes read over the last metrics_interval seconds",
    "Reads per second over the last metrics_interval seconds",
    "Average read latency in microseconds over the last metrics_interval seconds",
    "Bytes written over the last metrics_interval seconds",
    "Writes per second over the last metrics_interval seconds",
    "Average write latency in microseconds over the last metrics_interval seconds",
};
// Names and help texts are paired by index; this catches a missing entry but not a different
// order.
static_assert(std::size(kMetricsHelp) == std::size(kMetricsNames));

std::string metrics_body(const std::map<std::string, uint64_t>& values) {
    std::string body;
    for (size_t i = 0; i < std::size(kMetricsNames); ++i) {
        const std::string full = "zelfs2_" + std::string(kMetricsNames[i]);
        auto it = values.find(std::string(kMetricsNames[i]));
        // A name absent from the map is published as 0, so the body carries every gauge even
        // without traffic. A read_qps of 12 ends as "zelfs2_read_qps 12".
        const uint64_t v = it == values.end() ? 0 : it->second;
        body += "# HELP " + full + " " + std::string(kMetricsHelp[i]) + "\n";
        body += "# TYPE " + full + " gauge\n";
        body += full + " " + std::to_string(v) + "\n";
    }
    return body;
}

constexpr size_t kLoggedTargetBytes = 128;

}  // namespace

void MetricHandler::log_refused(std::string_view target) {
    // The steady clock keeps the limiter's seconds from jumping when the wall clock is set.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    uint64_t skipped = 0;
    if (!refused_lines_.admit(now, skipped)) return;
    // Cut before escaping, so an escape sequence is not split and the work stays bounded for a
    // huge target.
    std::string shown = escape_control_chars(target.substr(0, kLoggedTargetBytes));
    if (target.size() > kLoggedTargetBytes) shown += "...";
    if (skipped == 0) {
        ZLOG_ERROR("` not supported", shown);
    } else {
        ZLOG_ERROR("` not supported, and ` more requests for other targets since the last such line", shown, skipped);
    }
}

void MetricHandler::failed_resp(keltan::net::http::Response& resp, int status) {
    resp.set_result(status);
    // Tells the client that no body follows, which it needs to find the next response on the kept
    // connection.
    resp.headers.insert("Content-Length", "0");
    resp.set_keep_alive(true);
}

int MetricHandler::handle_request(keltan::net::http::Request& req, keltan::net::http::Response& resp,
                                  std::string_view) {
    if (req.target() != "/metrics") {
        failed_resp(resp, 404);
        const int saved = errno;
        log_refused(req.target());
        errno = saved;
        return 0;
    }
    const std::string body = metrics_body(get_metrics_map(FLAGS_metrics_interval));
    resp.set_result(200);
    resp.headers.insert("Content-Type", "text/plain");
    resp.headers.insert("Content-Length", std::to_string(body.size()));
    return static_cast<int>(resp.write(body.data(), body.size()));
}

}  // namespace ZelFileSystem::Metric
