/*
 * Runs the metrics HTTP server on a background thread that sets up and tears down its own runtime,
 * with stop_ as the channel through which stop() ends it.
 */
#include "front/metrics_thread.h"

#include <string>

#include "front/signals_blocked.h"
#include "keltan/init.h"
#include "metrics/http_server.h"
#include "options/zelfs_flags.h"

namespace {

// epoll, with the kinds of events the server waits for.
constexpr uint64_t kMetricsEventEngine = 5;

}  // namespace

void MetricsThread::start() {
    // Cleared before the thread exists, so that a start after a stop does not hand the server a
    // flag that is already true.
    std::atomic_ref<bool>(stop_).store(false, std::memory_order_release);
    std::string ip = FLAGS_metrics_ip;
    const auto port = static_cast<uint16_t>(FLAGS_metrics_port);
    AllSignalsBlocked blocked;
    thread_ = std::thread([this, ip, port]() mutable {
        if (keltan::init(kMetricsEventEngine, 0, keltan::KeltanOptions{}) != 0) return;
        ZelFileSystem::Admin::start_http_server(stop_, ip, port);
        keltan::fini();
    });
}

void MetricsThread::stop() {
    if (!thread_.joinable()) return;
    std::atomic_ref<bool>(stop_).store(true, std::memory_order_release);
    thread_.join();
}
