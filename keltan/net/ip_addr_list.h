#pragma once
// The addresses of one host, handed out in turn.

#include "keltan/net/addr.h"
#include "keltan/thread/spinlock.h"

namespace keltan::net {

// A circular list whose head is the address that the next take() returns.
class IPAddrList {
public:
    IPAddrList() = default;
    ~IPAddrList();
    IPAddrList(const IPAddrList&) = delete;
    IPAddrList& operator=(const IPAddrList&) = delete;

    // Appends at the tail; not locked: only the list's builder calls it.
    void push_back(IPAddr addr);
    bool empty() const;
    // The head's address, moving the head on to the next node; false when
    // the list is empty.
    bool take(IPAddr* out);
    // Unlinks the node of `addr`; false when there is none.
    bool remove(const IPAddr& addr);

private:
    struct Node {
        IPAddr addr;
        Node* prev;
        Node* next;
    };

    Node* head_ = nullptr;
    mutable spinlock lock_;
};

}  // namespace keltan::net
