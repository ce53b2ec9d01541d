/*
 * Puts a handler on a signal that still has its default disposition, and supplies one that logs
 * the receiving thread.
 */
#include "front/test_signal_handler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include "src/common/zelfs_log.h"

int set_one_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction old_action {};
    if (sigaction(sig, nullptr, &old_action) != 0) {
        ZLOG_ERROR("cannot get old signal handler");
        return -1;
    }
    // An existing handler or SIG_IGN stays and still counts as success, so 0 does not prove that
    // `handler` is installed.
    if (old_action.sa_handler != SIG_DFL) return 0;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) != 0) {
        ZLOG_ERROR("cannot set signal handler");
        return -1;
    }
    return 0;
}

void test_handler(int sig) {
    ZLOG_INFO("[TestSignalHandler] thread ` got `", static_cast<long>(syscall(SYS_gettid)), sig);
}
