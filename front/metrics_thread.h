#pragma once
// The thread that serves the metrics endpoint for the life of a mount.

#include <atomic>
#include <thread>

class MetricsThread {
public:
    MetricsThread() = default;
    // Stops and joins the thread if it is still running.
    ~MetricsThread() { stop(); }
    MetricsThread(const MetricsThread&) = delete;
    MetricsThread& operator=(const MetricsThread&) = delete;

    // Starts serving metrics_ip:metrics_port on a thread of its own, with every
    // signal blocked so that signals keep reaching the main thread. Failures
    // are logged by the server and not reported here.
    void start();
    // Asks the server to end and joins its thread; nothing without start.
    void stop();

private:
    // Written here, polled by the server; read through std::atomic_ref there.
    alignas(std::atomic_ref<bool>::required_alignment) bool stop_ = false;
    std::thread thread_;
};
