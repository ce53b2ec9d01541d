#pragma once
// The calls of the switch routines (switch_x86_64.S), with the sanitizer
// hooks that tell ASan which stack it runs on and ThreadSanitizer which
// keltan thread (fiber) runs on the OS thread.
//
// The routines save only %rbp and %rsp; each call below therefore declares
// every other register clobbered. The call skips the red zone, which the
// compiler may use below %rsp because it does not see a call here.

#include "keltan/thread/thread.h"

#if defined(KELTAN_ASAN)
#include <sanitizer/common_interface_defs.h>
#elif defined(KELTAN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

extern "C" {
void _keltan_switch_context(void** to_sp, void** from_sp);
void _keltan_switch_context_defer(void* arg, void (*action)(void*), void** to_sp, void** from_sp);
void _keltan_switch_context_defer_die(void* arg, void (*action)(void*), void** to_sp);
void _keltan_thread_stub();
}

#define KELTAN_SWITCH_CLOBBERS                                                                              \
    "rax", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "memory", "cc", "xmm0", "xmm1",     \
        "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", \
        "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)"

namespace keltan {

// The stack a thread runs on, as the sanitizers want to know it.
inline void* stack_bottom(const thread* th) {
    return th->stack_base ? th->stack_base : th->stack_low;
}

// The hooks are always inlined: ThreadSanitizer counts function entries and
// exits per fiber, so no call may begin on one side of a switch and return
// on the other.
#define KELTAN_SWITCH_HOOK [[gnu::always_inline]] inline

#if defined(KELTAN_ASAN)
// Before leaving `from` for `to`; a null save slot means `from` ends.
KELTAN_SWITCH_HOOK void sanitizer_leave(void** fake_stack_save, const thread* to) {
    __sanitizer_start_switch_fiber(fake_stack_save, stack_bottom(to), to->stack_size);
}
KELTAN_SWITCH_HOOK void sanitizer_arrive(void* fake_stack) {
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
}
#elif defined(KELTAN_TSAN)
// Switching with synchronisation: what one keltan thread did before it left
// the vCPU happens before what the next one does, as on the OS thread.
KELTAN_SWITCH_HOOK void sanitizer_leave(void**, const thread* to) {
    __tsan_switch_to_fiber(to->sanitizer_fiber, 0);
}
KELTAN_SWITCH_HOOK void sanitizer_arrive(void*) {}
#else
KELTAN_SWITCH_HOOK void sanitizer_leave(void**, const thread*) {}
KELTAN_SWITCH_HOOK void sanitizer_arrive(void*) {}
#endif

// ThreadSanitizer's record of a new keltan thread, of the OS thread's own
// context, and its end once the thread has left its stack; null elsewhere.
#if defined(KELTAN_TSAN)
inline void* sanitizer_fiber_create() {
    return __tsan_create_fiber(0);
}
inline void* sanitizer_fiber_of_os_thread() {
    return __tsan_get_current_fiber();
}
inline void sanitizer_fiber_destroy(void* fiber) {
    if (fiber) __tsan_destroy_fiber(fiber);
}
#else
inline void* sanitizer_fiber_create() {
    return nullptr;
}
inline void* sanitizer_fiber_of_os_thread() {
    return nullptr;
}
inline void sanitizer_fiber_destroy(void*) {}
#endif

// Brackets a switch that returns: the leaving side's hook before, the
// arriving side's after.
class sanitizer_switch_scope {
public:
    KELTAN_SWITCH_HOOK explicit sanitizer_switch_scope(const thread* to) { sanitizer_leave(&fake_stack_, to); }
    KELTAN_SWITCH_HOOK ~sanitizer_switch_scope() { sanitizer_arrive(fake_stack_); }
    sanitizer_switch_scope(const sanitizer_switch_scope&) = delete;
    sanitizer_switch_scope& operator=(const sanitizer_switch_scope&) = delete;

private:
    void* fake_stack_ = nullptr;
};

// Switches from `from` to `to` (states and CURRENT already set); returns
// when `from` is switched back in.
inline void switch_context(thread* from, thread* to) {
    sanitizer_switch_scope scope(to);
    void** to_sp = &to->stack_ptr;
    void** from_sp = &from->stack_ptr;
    asm volatile(
        "sub $128, %%rsp\n\t"
        "call _keltan_switch_context\n\t"
        "add $128, %%rsp"
        : "+D"(to_sp), "+S"(from_sp)
        :
        : "rcx", "rdx", KELTAN_SWITCH_CLOBBERS);
}

// As switch_context, and action(arg) runs on `to`'s stack before `to` resumes.
inline void switch_context_defer(thread* from, thread* to, void (*action)(void*), void* arg) {
    sanitizer_switch_scope scope(to);
    void** to_sp = &to->stack_ptr;
    void** from_sp = &from->stack_ptr;
    asm volatile(
        "sub $128, %%rsp\n\t"
        "call _keltan_switch_context_defer\n\t"
        "add $128, %%rsp"
        : "+D"(arg), "+S"(action), "+d"(to_sp), "+c"(from_sp)
        :
        : KELTAN_SWITCH_CLOBBERS);
}

// Leaves a thread that will never run again for `to`, running action(arg)
// on `to`'s stack first.
[[noreturn]] inline void switch_context_die(thread* to, void (*action)(void*), void* arg) {
    sanitizer_leave(nullptr, to);
    asm volatile("jmp _keltan_switch_context_defer_die" : : "D"(arg), "S"(action), "d"(&to->stack_ptr));
    __builtin_unreachable();
}

}  // namespace keltan
