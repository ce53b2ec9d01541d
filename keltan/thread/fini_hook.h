#pragma once
// Work that must run when an OS thread stops being a vCPU: layers below the
// runtime's start-up (the socket pools, say) register here, and fini runs it.

#include "keltan/common/object.h"

namespace keltan {

// Runs hook() once at the calling OS thread's next fini, after earlier hooks.
void fini_hook(Delegate<void> hook);
// Runs and forgets the calling OS thread's hooks; a hook may add hooks, and
// those run at the next call.
void run_fini_hooks();

}  // namespace keltan
