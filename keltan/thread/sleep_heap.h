#pragma once
// The sleep heap of a vCPU: a binary min-heap of sleeping threads on their
// deadline. Each thread keeps its position in sleep_index (-1 outside).

#include <cstddef>
#include <vector>

#include "keltan/thread/thread.h"

namespace keltan {

class sleep_heap {
public:
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    thread* top() const { return items_.front(); }
    thread* at(size_t i) const { return i < items_.size() ? items_[i] : nullptr; }

    void push(thread* th);
    // Removes th, which must be in the heap.
    void remove(thread* th);

private:
    bool less(size_t a, size_t b) const { return items_[a]->ts_wakeup < items_[b]->ts_wakeup; }
    void place(size_t i, thread* th) {
        items_[i] = th;
        th->sleep_index = int32_t(i);
    }
    void swap(size_t a, size_t b);
    size_t up(size_t i);
    void down(size_t i);

    std::vector<thread*> items_;
};

}  // namespace keltan
