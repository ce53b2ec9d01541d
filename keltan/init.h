#pragma once
// Starting and stopping the runtime on an OS thread: init makes the thread a
// vCPU, installs its master event engine and starts the facilities its flag
// words ask for; fini undoes all of it in a fixed order.

#include <cstdint>

#include "keltan/common/object.h"
#include "keltan/thread/fini_hook.h"

namespace keltan {

// Event-engine flags (first word of init).
inline constexpr uint64_t INIT_EVENT_EPOLL = 1;
// Master engines of kinds this runtime does not contain; accepted and skipped.
inline constexpr uint64_t INIT_EVENT_OTHER_KINDS = 2 | 4;
inline constexpr uint64_t INIT_EVENT_EPOLL_NG = 32;
inline constexpr uint64_t INIT_EVENT_SIGNAL = 0x400;

// I/O flags (second word).
inline constexpr uint64_t INIT_IO_LIBAIO = 1;
inline constexpr uint64_t INIT_IO_ET_POLLER = 4;
inline constexpr uint64_t INIT_IO_EXPORTFS = 0x400;

struct KeltanOptions {
    int32_t libaio_queue_depth = 32;
    // Reserved settings: not read by init.
    int32_t reserved_0 = 0;
    int32_t reserved_1 = 1000;
    bool use_pooled_stack_allocator = false;
    // Makes every thread pool create plain threads.
    bool bypass_threadpool = false;
};

// 0, or -1 with errno; a failed start leaves the OS thread without vCPU. A
// second init on an OS thread fails and leaves the first one untouched.
int init(uint64_t event_engine_flags, uint64_t io_flags, const KeltanOptions& options);
// Runs the stop hooks, stops the facilities, the engine and the vCPU (waiting
// for the vCPU's other threads to end); 0, or -1 without a vCPU.
int fini();

}  // namespace keltan
