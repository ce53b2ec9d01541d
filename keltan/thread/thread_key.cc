#include "keltan/thread/thread_key.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keltan/thread/thread.h"

namespace keltan {

namespace {

constexpr uint32_t KEYS_PER_BLOCK = 32;
constexpr uint32_t BLOCKS = THREAD_KEYS_MAX / KEYS_PER_BLOCK;
constexpr int DESTRUCTOR_PASSES = 4;
// The last even sequence from which a key can still be claimed and deleted
// again without its sequence wrapping.
constexpr uint64_t LAST_CLAIMABLE_SEQUENCE = UINT64_MAX - 2;

// A key is free while its sequence is even and in use while it is odd;
// every delete moves it on, so values stored under an older sequence go
// stale.
struct KeyEntry {
    std::atomic<uint64_t> sequence{0};
    std::atomic<void (*)(void*)> destructor{nullptr};
};

KeyEntry thread_keys[THREAD_KEYS_MAX];

struct KeyValue {
    uint64_t sequence;
    void* value;
};

struct ThreadStorage {
    KeyValue first[KEYS_PER_BLOCK];  // keys 0..31
    KeyValue* blocks[BLOCKS];        // blocks[0] = first; the rest on demand
    bool has_values;                 // a non-null value was stored since the last clean-up
};

bool in_use(uint64_t sequence) {
    return sequence & 1;
}

ThreadStorage* storage_of(void** field) {
    return static_cast<ThreadStorage*>(*field);
}

ThreadStorage* new_storage() {
    auto* s = static_cast<ThreadStorage*>(calloc(1, sizeof(ThreadStorage)));
    if (s) s->blocks[0] = s->first;
    return s;
}

// One pass over every value: clears it and calls the destructor of a key
// that is still the one it was stored under.
void destroy_values(ThreadStorage* s) {
    for (uint32_t b = 0; b < BLOCKS; ++b) {
        KeyValue* block = s->blocks[b];
        if (!block) continue;
        for (uint32_t i = 0; i < KEYS_PER_BLOCK; ++i) {
            void* value = block[i].value;
            if (!value) continue;
            block[i].value = nullptr;
            const KeyEntry& key = thread_keys[b * KEYS_PER_BLOCK + i];
            auto* destructor = key.destructor.load(std::memory_order_acquire);
            if (block[i].sequence == key.sequence.load(std::memory_order_acquire) && destructor) {
                destructor(value);
            }
        }
    }
}

}  // namespace

int thread_key_create(thread_key_t* key, void (*destructor)(void*)) {
    for (uint32_t i = 0; i < THREAD_KEYS_MAX; ++i) {
        uint64_t seq = thread_keys[i].sequence.load(std::memory_order_relaxed);
        if (in_use(seq) || seq > LAST_CLAIMABLE_SEQUENCE) continue;
        if (!thread_keys[i].sequence.compare_exchange_strong(seq, seq + 1, std::memory_order_acq_rel)) {
            continue;
        }
        thread_keys[i].destructor.store(destructor, std::memory_order_release);
        *key = i;
        return 0;
    }
    return EAGAIN;
}

int thread_key_delete(thread_key_t key) {
    if (key >= THREAD_KEYS_MAX) return EINVAL;
    uint64_t seq = thread_keys[key].sequence.load(std::memory_order_relaxed);
    if (!in_use(seq)) return EINVAL;
    return thread_keys[key].sequence.compare_exchange_strong(seq, seq + 1, std::memory_order_acq_rel)
               ? 0
               : EINVAL;
}

int thread_setspecific(thread_key_t key, const void* value) {
    if (key >= THREAD_KEYS_MAX) return EINVAL;
    const uint64_t seq = thread_keys[key].sequence.load(std::memory_order_acquire);
    if (!in_use(seq)) return EINVAL;
    void** field = &CURRENT->tls;
    if (!*field && !(*field = new_storage())) return ENOMEM;
    ThreadStorage* s = storage_of(field);
    KeyValue*& block = s->blocks[key / KEYS_PER_BLOCK];
    if (!block) {
        if (!value) return 0;  // nothing to store, so no block is needed
        block = static_cast<KeyValue*>(calloc(KEYS_PER_BLOCK, sizeof(KeyValue)));
        if (!block) return ENOMEM;
    }
    block[key % KEYS_PER_BLOCK] = {seq, const_cast<void*>(value)};
    if (value || key >= KEYS_PER_BLOCK) s->has_values = true;
    return 0;
}

void* thread_getspecific(thread_key_t key) {
    ThreadStorage* s = storage_of(&CURRENT->tls);
    if (!s || key >= THREAD_KEYS_MAX) return nullptr;
    KeyValue* block = s->blocks[key / KEYS_PER_BLOCK];
    if (!block) return nullptr;
    KeyValue& kv = block[key % KEYS_PER_BLOCK];
    if (kv.sequence != thread_keys[key].sequence.load(std::memory_order_acquire)) {
        kv.value = nullptr;  // stored under a key since deleted
        return nullptr;
    }
    return kv.value;
}

void deallocate_tls(void** field) {
    if (!field) field = &CURRENT->tls;
    ThreadStorage* s = storage_of(field);
    if (!s) return;
    int pass = 0;
    while (s->has_values && pass++ < DESTRUCTOR_PASSES) {
        s->has_values = false;
        destroy_values(s);
    }
    // Destructors that keep storing values lose them without further calls.
    if (s->has_values) memset(s->first, 0, sizeof(s->first));
    for (uint32_t b = 1; b < BLOCKS; ++b) free(s->blocks[b]);
    free(s);
    *field = nullptr;
}

}  // namespace keltan
