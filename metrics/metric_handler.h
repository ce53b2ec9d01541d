#pragma once
// Answers "/metrics" with six Prometheus gauges of the read and write
// traffic over the last metrics_interval seconds.

#include <string_view>

#include "keltan/net/http/server.h"
#include "metrics/once_per_second.h"

namespace ZelFileSystem::Metric {

// The gauges, each a key of get_metrics_map, published as "zelfs2_" + name.
inline constexpr std::string_view kMetricsNames[] = {"read_bytes",  "read_qps",  "read_latency",
                                                     "write_bytes", "write_qps", "write_latency"};

class MetricHandler : public keltan::net::http::HTTPHandler {
public:
    // Only the target "/metrics" exactly, whatever the method.
    int handle_request(keltan::net::http::Request& req, keltan::net::http::Response& resp,
                       std::string_view prefix) override;

    // `status` with an empty body on a connection that stays open.
    static void failed_resp(keltan::net::http::Response& resp, int status);

private:
    // Any local user can ask for other targets, with any bytes in them: root's
    // log gets one line a second at most, the target cut and escaped.
    void log_refused(std::string_view target);

    OncePerSecond refused_lines_;
};

}  // namespace ZelFileSystem::Metric
