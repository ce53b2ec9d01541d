/*
 * Keeps addresses in a circular doubly linked list and hands them out round-robin; the tail is
 * reached through head_->prev.
 */
#include "keltan/net/ip_addr_list.h"

namespace keltan::net {

IPAddrList::~IPAddrList() {
    while (head_) {
        Node* n = head_;
        head_ = n->next == n ? nullptr : n->next;
        n->prev->next = n->next;
        n->next->prev = n->prev;
        delete n;
    }
}

void IPAddrList::push_back(IPAddr addr) {
    Node* n = new Node{addr, nullptr, nullptr};
    if (!head_) {
        n->prev = n->next = n;
        head_ = n;
        return;
    }
    n->prev = head_->prev;
    n->next = head_;
    head_->prev->next = n;
    head_->prev = n;
}

bool IPAddrList::empty() const {
    locker<spinlock> guard(lock_);
    return head_ == nullptr;
}

bool IPAddrList::take(IPAddr* out) {
    locker<spinlock> guard(lock_);
    if (!head_) return false;
    *out = head_->addr;
    // Only the head moves, the node stays: a list of A, B, C yields A, B, C, then A again.
    head_ = head_->next;
    return true;
}

bool IPAddrList::remove(const IPAddr& addr) {
    locker<spinlock> guard(lock_);
    if (!head_) return false;
    Node* n = head_;
    while (!(n->addr == addr)) {
        n = n->next;
        if (n == head_) return false;
    }
    // The head must leave the node before it is freed; a node that is its own next is the last
    // one, so the list becomes empty.
    if (n == head_) head_ = n->next == n ? nullptr : n->next;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    delete n;
    return true;
}

}  // namespace keltan::net
