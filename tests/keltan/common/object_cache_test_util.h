#pragma once
// Objects for the cache tests that count how many of them are alive, so that
// a test sees when the cache builds, keeps and deletes them.

#include <atomic>

#include "keltan/common/object_cache.h"

namespace keltan::testing {

struct Counts {
    std::atomic<int> built{0};
    std::atomic<int> alive{0};
    std::atomic<int> deleted_while_held{0};
};

struct Counted {
    explicit Counted(Counts* counts) : counts(counts), serial(++counts->built) { ++counts->alive; }
    ~Counted() {
        if (holders != 0) ++counts->deleted_while_held;
        --counts->alive;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    Counts* counts;
    const int serial;             // 1 for the first one built, and so on
    std::atomic<int> holders{0};  // kept by the tests that check exclusivity
};

using CountedCache = ObjectCache<int, Counted*>;

}  // namespace keltan::testing
