/*
 * Links handles into a circular list per OS thread, where the head is the oldest and its `prev`
 * the newest, so appending needs no walk.
 */
#include "keltan/thread/reset_handle.h"

#include "keltan/common/alog.h"

namespace keltan {

static thread_local ResetHandle* list_head = nullptr;

ResetHandle::ResetHandle() {
    LOG_DEBUG("push ", NamedValue("this", this));
    if (!list_head) {
        prev = next = list_head = this;
        return;
    }
    ResetHandle* tail = list_head->prev;
    prev = tail;
    next = list_head;
    tail->next = this;
    list_head->prev = this;
}

ResetHandle::~ResetHandle() {
    LOG_DEBUG("erase ", NamedValue("this", this));
    // A lone handle is its own `next`, so its removal empties the list. The head is thread-local,
    // so destroy a handle on the OS thread that built it.
    if (list_head == this) list_head = next == this ? nullptr : next;
    prev->next = next;
    next->prev = prev;
}

void reset_all_handle() {
    if (!list_head) return;
    LOG_INFO("reset all handle called");
    ResetHandle* handler = list_head;
    do {
        LOG_DEBUG("reset ", NamedValue("handler", handler));
        handler->reset();
        handler = handler->next;
    } while (handler != list_head);
}

}  // namespace keltan
