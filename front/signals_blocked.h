#pragma once
// Threads inherit their creator's signal mask: threads made while this guard
// lives start with every signal blocked, without a window in which a signal
// meant for the main thread could land on them.

#include <pthread.h>
#include <signal.h>

class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        restore_ = pthread_sigmask(SIG_BLOCK, &all, &old_) == 0;
    }
    ~AllSignalsBlocked() {
        if (restore_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t old_;
    bool restore_;
};
