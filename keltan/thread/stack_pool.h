#pragma once
// A per-OS-thread pool of thread stacks in power-of-two size classes (4 KiB to
// 64 MiB), installed through the stack allocator hooks:
//   set_keltan_thread_stack_allocator({nullptr, &pooled_stack_alloc}, {nullptr, &pooled_stack_dealloc});
// A reused stack costs no system call. Each OS thread pools at most the
// process-wide threshold in bytes; stacks beyond it go back to the system.

#include <cstddef>

namespace keltan {

// Shaped like the default allocator's pair; null and errno on failure.
void* pooled_stack_alloc(void* obj, size_t size);
void pooled_stack_dealloc(void* obj, void* ptr, size_t size);

// Releases pooled stacks of the calling OS thread, one per size class in
// turn, until at most `keep` bytes remain; returns the bytes released.
size_t pooled_stack_trim_current_vcpu(size_t keep);
// Sets the per-OS-thread limit (initially 1 GiB) and returns it.
size_t pooled_stack_trim_threshold(size_t threshold);

}  // namespace keltan
