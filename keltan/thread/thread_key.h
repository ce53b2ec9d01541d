#pragma once
// Thread-local storage keys in the manner of POSIX keys, but local to keltan
// threads: each keltan thread (and each vCPU's own OS-thread context) has its
// own value per key. The functions return the error number itself, as the
// POSIX ones do, and leave errno alone. They must run on a keltan thread.

#include <cstdint>

namespace keltan {

using thread_key_t = uint32_t;

inline constexpr uint32_t THREAD_KEYS_MAX = 1024;

// 0, or EAGAIN when every key is in use.
int thread_key_create(thread_key_t* key, void (*destructor)(void*));
// 0, or EINVAL for a key that is not in use. Values stored under the deleted
// key are never returned again, even when a new key gets the same index.
int thread_key_delete(thread_key_t key);
// The caller's value, or null.
void* thread_getspecific(thread_key_t key);
// 0, EINVAL for a key not in use, ENOMEM.
int thread_setspecific(thread_key_t key, const void* value);

// Runs the destructors of the values in *field (null = the calling thread's
// storage), at most 4 passes while destructors keep storing values, then
// frees the storage and clears the field.
void deallocate_tls(void** field = nullptr);

}  // namespace keltan
