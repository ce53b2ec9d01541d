#pragma once

namespace keltan {

// Two links that make an object a member of a circular doubly linked list;
// the derived class links itself when it is constructed.
template <typename T>
struct intrusive_list_node {
    T* prev;
    T* next;
};

// An object that owns per-process kernel resources (an epoll instance, an aio
// context, the signal descriptor). A forked child shares those resources with
// its parent, so it rebuilds them by calling every handle's reset().
// Handles are kept per OS thread: the child's only thread is the one that
// called fork, and it rebuilds what that thread created.
class ResetHandle : public intrusive_list_node<ResetHandle> {
public:
    ResetHandle();
    ResetHandle(const ResetHandle&) = delete;
    ResetHandle& operator=(const ResetHandle&) = delete;
    virtual ~ResetHandle();
    virtual int reset() = 0;
};

// Resets every handle of the calling OS thread, oldest first; the fork child
// handler.
void reset_all_handle();

}  // namespace keltan
