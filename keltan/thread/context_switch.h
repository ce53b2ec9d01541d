#pragma once
// The calls of the switch routines (switch_x86_64.S), with the sanitizer
// hooks that tell ASan which stack it runs on.
//
// The routines save only %rbp and %rsp; each call below therefore declares
// every other register clobbered. The call skips the red zone, which the
// compiler may use below %rsp because it does not see a call here.

#include "keltan/thread/thread.h"

#if defined(KELTAN_ASAN)
#include <sanitizer/common_interface_defs.h>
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

#if defined(KELTAN_ASAN)
// Before leaving `from` for `to`; a null save slot means `from` ends.
inline void sanitizer_leave(void** fake_stack_save, const thread* to) {
    __sanitizer_start_switch_fiber(fake_stack_save, stack_bottom(to), to->stack_size);
}
inline void sanitizer_arrive(void* fake_stack) {
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
}
#else
inline void sanitizer_leave(void**, const thread*) {}
inline void sanitizer_arrive(void*) {}
#endif

// Brackets a switch that returns: the leaving side's hook before, the
// arriving side's after.
class sanitizer_switch_scope {
public:
    explicit sanitizer_switch_scope(const thread* to) { sanitizer_leave(&fake_stack_, to); }
    ~sanitizer_switch_scope() { sanitizer_arrive(fake_stack_); }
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
