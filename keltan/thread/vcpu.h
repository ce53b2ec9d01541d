#pragma once
// vCPUs: the scheduler of one OS thread, with its run queue, sleep heap,
// standby queue, idle thread and master event engine.

#include <cstdint>

#include "keltan/thread/thread.h"

namespace keltan {

class MasterEventEngine;

// The public face of a vCPU record (thread::vcpu).
struct vcpu_base {
    MasterEventEngine* master_engine;  // the null engine until the runtime installs one
    uint64_t switch_count;             // context switches into threads of this vCPU
};

// Turns the calling OS thread into a vCPU; flags must be 0..3 (work-stealing
// bits, accepted and unused). Returns the number of vCPUs, or -1 (and -1
// without errno when the OS thread already has one).
int vcpu_init(uint64_t flags = 0);
// Waits for the vCPU's threads to end, then frees it; the number of vCPUs
// left, or -1.
int vcpu_fini();
// Waits until the caller and the idle thread are the vCPU's only threads.
int wait_all();
int get_vcpu_num();

// Moves a READY thread of this vCPU, or the caller itself, to `target`.
int thread_migrate(thread* th, vcpu_base* target);
// Returns the pages of th's stack below its saved stack pointer to the system.
int stack_pages_gc(thread* th);

bool is_master_event_engine_default();
// Deletes an installed master engine and falls back to the null engine.
void reset_master_event_engine_default();

}  // namespace keltan
