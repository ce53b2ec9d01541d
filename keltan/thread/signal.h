#pragma once

#include <signal.h>

// Synchronous signal delivery: a signal that has a handler is blocked in the
// thread mask and read from a signal descriptor by an event loop on the vCPU
// that started signal handling, so its handler runs as ordinary code on a
// keltan thread and may sleep, lock and do I/O.
extern "C" {

// Blocks every signal in the calling thread; 0 or -1.
int block_all_signal();

// Installs `handler` for `signum` (null removes it); the previous handler, or
// null with EINVAL for a number above 64.
sighandler_t sync_signal(int signum, sighandler_t handler);

// The sigaction form of sync_signal; `act` is required. 0 or -1 (EINVAL).
int sync_sigaction(int signum, const struct sigaction* act, struct sigaction* oldact);

// Starts signal handling on the calling vCPU; no signal is blocked or routed
// until a handler is installed. 0 or -1.
int sync_signal_init();

// Stops it; does nothing on a vCPU other than the one that started it.
int sync_signal_fini();
}
