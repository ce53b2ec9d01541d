#pragma once
// Tells valgrind where thread stacks are, so that switching stacks does not
// look like wild stack-pointer moves. Costs a few instructions outside valgrind.

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KELTAN_VALGRIND 1
#endif

namespace keltan {

#if KELTAN_VALGRIND
inline unsigned register_stack_with_valgrind(void* low, void* high) {
    return VALGRIND_STACK_REGISTER(low, high);
}
inline void unregister_stack_with_valgrind(unsigned id) {
    VALGRIND_STACK_DEREGISTER(id);
}
#else
inline unsigned register_stack_with_valgrind(void*, void*) {
    return 0;
}
inline void unregister_stack_with_valgrind(unsigned) {}
#endif

}  // namespace keltan
