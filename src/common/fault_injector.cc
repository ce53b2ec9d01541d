/*
 * Counts down armed fault points under one mutex and decides, hit by hit, whether the caller's
 * action runs.
 */
#include "src/common/fault_injector.h"

#include "src/common/zelfs_log.h"

std::unique_ptr<FaultInjector> g_fault_injector;

std::string FaultInjection::to_string() const {
    return "run count " + std::to_string(run_count) + " skip count " + std::to_string(skip_count);
}

void FaultInjector::fault_injection(FaultInjectionId id, std::function<void()> action) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(id);
        if (it == entries_.end() || it->second.run_count == 0) return;
        FaultInjection& e = it->second;
        ZLOG_INFO("inject fault hit ` with params `", FaultInjectionName[id], e.to_string());
        if (e.skip_count != 0) {
            --e.skip_count;
            return;
        }
        // With skip_count 2 and run_count 1, the third hit gets here and erases the entry, so
        // entry() then gives nullopt; `e` dangles afterwards.
        if (--e.run_count == 0) entries_.erase(it);
    }
    // The lock is already released, so an action may itself call arm() or disarm() without
    // deadlock.
    action();
}

void FaultInjector::arm(FaultInjectionId id, FaultInjection entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[id] = entry;
}

void FaultInjector::disarm(FaultInjectionId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(id);
}

std::optional<FaultInjection> FaultInjector::entry(FaultInjectionId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}
