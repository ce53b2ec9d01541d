#pragma once
// A node of a circular, intrusive, doubly linked list. The list's head is a
// node too, so that linking and unlinking never test for an empty list.

struct RingLink {
    RingLink* prev = this;
    RingLink* next = this;

    RingLink() = default;
    // A copy would point into the original's list.
    RingLink(const RingLink&) = delete;
    RingLink& operator=(const RingLink&) = delete;

    // Whether the node is on no list (or, for a head, the list is empty).
    bool alone() const { return next == this; }

    // Takes the node off its list; a node on none stays as it is.
    void unlink() {
        prev->next = next;
        next->prev = prev;
        prev = next = this;
    }

    // Links the node just before `pos`; before a list's head is its tail.
    void link_before(RingLink* pos) {
        prev = pos->prev;
        next = pos;
        pos->prev->next = this;
        pos->prev = this;
    }
};
