#include "front/admin_socket_guard.h"

#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};

// Written before the handlers are installed; read only by them.
char guarded_path[PATH_MAX];
bool guarding = false;

void remove_socket_and_end(int sig) {
    unlink(guarded_path);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    // Blocked while this handler runs: delivered, with the default action,
    // once it returns.
    raise(sig);
}

// Sets `handler` for each signal whose handler is `from`.
void replace_handlers(void (*from)(int), void (*handler)(int)) {
    for (int sig : kEndingSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != from) continue;
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

}  // namespace

void guard_admin_socket(const std::string& path) {
    if (path.empty() || path.size() >= sizeof guarded_path) return;
    memcpy(guarded_path, path.c_str(), path.size() + 1);
    guarding = true;
    replace_handlers(SIG_DFL, remove_socket_and_end);
}

void unguard_admin_socket() {
    replace_handlers(remove_socket_and_end, SIG_DFL);
    guarding = false;
}

void pause_admin_socket_guard() { replace_handlers(remove_socket_and_end, SIG_DFL); }

void resume_admin_socket_guard() {
    if (guarding) replace_handlers(SIG_DFL, remove_socket_and_end);
}
