// Context switch routines. A switch saves only the frame pointer and the
// stack pointer: the C++ code that calls them declares every other register
// clobbered, so nothing lives in registers across a switch.

    .text

// _keltan_switch_context(void** to_sp, void** from_sp)
    .globl _keltan_switch_context
    .type _keltan_switch_context, @function
    .p2align 4
_keltan_switch_context:
    .cfi_startproc
    endbr64
    pushq %rbp
    movq %rsp, (%rsi)
    movq (%rdi), %rsp
    popq %rbp
    ret
    .cfi_endproc
    .size _keltan_switch_context, . - _keltan_switch_context

// _keltan_switch_context_defer(void* arg, void (*action)(void*), void** to_sp, void** from_sp)
// Saves the current context like the plain switch, then continues as
// _keltan_switch_context_defer_die.
    .globl _keltan_switch_context_defer
    .type _keltan_switch_context_defer, @function
    .p2align 4
_keltan_switch_context_defer:
    .cfi_startproc
    endbr64
    pushq %rbp
    movq %rsp, (%rcx)
    jmp _keltan_switch_context_defer_die
    .cfi_endproc
    .size _keltan_switch_context_defer, . - _keltan_switch_context_defer

// _keltan_switch_context_defer_die(void* arg, void (*action)(void*), void** to_sp)
// Loads the target's stack, runs action(arg) on it, then returns into the
// target as if its own switch had just returned. The target declared %rbx
// clobbered, so it may hold the stack pointer while the action runs on an
// aligned stack.
    .globl _keltan_switch_context_defer_die
    .type _keltan_switch_context_defer_die, @function
    .p2align 4
_keltan_switch_context_defer_die:
    .cfi_startproc
    endbr64
    movq (%rdx), %rsp
    popq %rbp
    movq %rsp, %rbx
    andq $-16, %rsp
    call *%rsi
    movq %rbx, %rsp
    ret
    .cfi_endproc
    .size _keltan_switch_context_defer_die, . - _keltan_switch_context_defer_die

// A new thread's first switch pops its record into %rbp and returns here,
// with the stack aligned for a call.
    .globl _keltan_thread_stub
    .type _keltan_thread_stub, @function
    .p2align 4
_keltan_thread_stub:
    .cfi_startproc
    .cfi_undefined rip
    endbr64
    movq %rbp, %rdi
    call _keltan_thread_start
    ud2
    .cfi_endproc
    .size _keltan_thread_stub, . - _keltan_thread_stub

    .section .note.GNU-stack, "", @progbits
