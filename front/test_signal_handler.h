#pragma once
// The SIGUSR1 handler that tests install with enable_test_signal_handler to
// see which thread takes a signal sent to a running mount.

// Installs `handler` for `sig` unless the signal already has a disposition
// other than the default one, which is kept. 0, or -1 with errno, logged.
int set_one_signal_handler(int sig, void (*handler)(int));

// Logs the kernel thread id that took the signal and its number.
void test_handler(int sig);
