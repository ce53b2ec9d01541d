#pragma once
// What every operation of ZelStore shares: the errno rule for failed client
// calls, the per-thread metrics nodes and the depth of paths.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "metrics/metrics_node.h"

namespace ZelFileSystem::zel_store {

// -errno after a failed client call; a failure that left errno 0 is logged
// and becomes -EFAULT, so that it never reads as success.
int failure_result();

// The client's result, or failure_result() when it is negative.
template <typename T>
T call_result(T r) {
    return r < 0 ? T(failure_result()) : r;
}

// A link's depth: its path's "/" characters less one (/l is 0, /a/b/l 2).
inline int link_depth(std::string_view path) {
    return int(std::count(path.begin(), path.end(), '/')) - 1;
}

// The depth of a listed directory's entries: its path's "/" characters, a
// final one not counted (the root is 0, /a/b and /a/b/ are 2).
inline int entries_depth(std::string_view dir) {
    if (dir.ends_with('/')) dir.remove_suffix(1);
    return int(std::count(dir.begin(), dir.end(), '/'));
}

// f()'s result, timed on `node` with a count of one.
template <typename F>
auto measured(Metric::MetricsNode* node, F&& f) {
    Metric::MetricsLatencyHelper timed(node);
    return f();
}

// Microseconds since `start`.
inline uint64_t elapsed_us(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ZelFileSystem::zel_store

// The calling OS thread's node of that name, created on its first use there.
#define ZEL_STORE_NODE(name)                                                                                   \
    ([]() -> ::ZelFileSystem::Metric::MetricsNode* {                                                         \
        static thread_local ::ZelFileSystem::Metric::MetricsNode node_(name,                                  \
                                                                      ::ZelFileSystem::Metric::MetricsType::zel); \
        return &node_;                                                                                         \
    }())

// The client call `expr`, measured on the node of that name.
#define ZEL_STORE_CALL(name, expr) ::ZelFileSystem::zel_store::measured(ZEL_STORE_NODE(name), [&] { return expr; })
