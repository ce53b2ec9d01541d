/*
 * Orders sleepers by deadline in an array whose slot i has its parent at (i - 1) / 2. Moves go
 * through place, which keeps sleep_index true, so remove finds its slot without a search.
 */
#include "keltan/thread/sleep_heap.h"

namespace keltan {

void sleep_heap::swap(size_t a, size_t b) {
    thread* t = items_[a];
    place(a, items_[b]);
    place(b, t);
}

// Strict comparisons keep equal deadlines in insertion order towards the root.
size_t sleep_heap::up(size_t i) {
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (!less(i, parent)) break;
        swap(i, parent);
        i = parent;
    }
    return i;
}

void sleep_heap::down(size_t i) {
    for (;;) {
        const size_t left = 2 * i + 1, right = left + 1;
        if (left >= items_.size()) return;
        const size_t child = right < items_.size() && less(right, left) ? right : left;
        if (!less(child, i)) return;
        swap(i, child);
        i = child;
    }
}

void sleep_heap::push(thread* th) {
    items_.push_back(th);
    place(items_.size() - 1, th);
    up(items_.size() - 1);
}

void sleep_heap::remove(thread* th) {
    const size_t i = size_t(th->sleep_index);
    const size_t last = items_.size() - 1;
    th->sleep_index = -1;
    // Refilling the slot here would put th back and overwrite the -1.
    if (i == last) {
        items_.pop_back();
        return;
    }
    place(i, items_[last]);
    items_.pop_back();
    // The filler may come from another branch, so it can belong above slot i as well as below.
    if (up(i) == i) down(i);
}

}  // namespace keltan
