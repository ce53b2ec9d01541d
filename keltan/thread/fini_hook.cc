/*
 * Collects hooks per OS thread and runs them in registration order.
 */
#include "keltan/thread/fini_hook.h"

#include <vector>

namespace keltan {

namespace {
thread_local std::vector<Delegate<void>> stop_hooks;
}  // namespace

void fini_hook(Delegate<void> hook) {
    stop_hooks.push_back(hook);
}

void run_fini_hooks() {
    std::vector<Delegate<void>> hooks;
    // Hooks added meanwhile go to the emptied list, not the iterated one.
    hooks.swap(stop_hooks);
    for (const auto& hook : hooks) hook();
}

}  // namespace keltan
