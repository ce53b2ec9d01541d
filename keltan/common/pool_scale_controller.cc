/*
 * A lazily created thread-local controller links pools into a ring that its timer walks, and one
 * mutex keeps joins, removals and scans apart.
 */
#include "keltan/common/pool_scale_controller.h"

namespace {

constexpr uint64_t SCAN_PERIOD_US = 1'000'000;

thread_local ScalePoolController* controller = nullptr;

}  // namespace

ScalePoolController::ScalePoolController()
    : timer_(SCAN_PERIOD_US, Delegate<uint64_t>::make<&ScalePoolController::scan_pool_scale>(this)) {}

ScalePoolController* ScalePoolController::of_this_thread() {
    if (!controller) controller = new ScalePoolController();
    return controller;
}

void ScalePoolController::add(IdentityPoolBase* pool) {
    keltan::locker<keltan::mutex> guard(mutex_);
    pool->link_before(&ring_);
}

void ScalePoolController::remove(IdentityPoolBase* pool) {
    bool ring_empty = false;
    if (controller) {
        keltan::locker<keltan::mutex> guard(controller->mutex_);
        pool->unlink();
        ring_empty = controller->ring_.alone();
    } else {
        pool->unlink();
    }
    // Deleted only after the guard's scope ends: the guard would otherwise unlock a destroyed
    // mutex, and a scan blocked on it could never finish for the join.
    if (ring_empty) {
        delete controller;
        controller = nullptr;
    }
}

uint64_t ScalePoolController::scan_pool_scale() {
    keltan::locker<keltan::mutex> guard(mutex_);
    for (PoolRingLink* link = ring_.next; link != &ring_; link = link->next) {
        // The pool must stay linked during this call, since the loop reads its next pointer
        // afterwards.
        static_cast<IdentityPoolBase*>(link)->do_scale();
    }
    return 0;
}
