#pragma once
// Wrappers over another socket object of the same kind: they pass everything
// about the socket itself (names, options, timeouts, the object underneath)
// to the wrapped object and leave the data path to the derived class.

#include "keltan/net/socket.h"

namespace keltan::net {

// What all three wrappers pass on: options, timeouts and the objects
// underneath. The wrapper deletes the wrapped object only with ownership.
template <typename Interface>
class ForwardSocket : public Interface {
public:
    ForwardSocket(Interface* underlay, bool ownership) : underlay_(underlay), ownership_(ownership) {}
    ~ForwardSocket() override {
        if (ownership_) delete underlay_;
    }
    ForwardSocket(const ForwardSocket&) = delete;
    ForwardSocket& operator=(const ForwardSocket&) = delete;

    int setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) override {
        return underlay_->setsockopt(level, opt_name, opt_val, opt_len);
    }
    int getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) override {
        return underlay_->getsockopt(level, opt_name, opt_val, opt_len);
    }
    uint64_t timeout() const override { return underlay_->timeout(); }
    void timeout(uint64_t tm) override { underlay_->timeout(tm); }
    // Level 0 is the wrapped object; deeper levels are asked of it.
    void* get_underlay_object(uint64_t level) override {
        return level == 0 ? static_cast<Object*>(underlay_) : underlay_->get_underlay_object(level - 1);
    }

protected:
    Interface* const underlay_;
    const bool ownership_;
};

class ForwardSocketStream : public ForwardSocket<ISocketStream> {
public:
    using ForwardSocket::ForwardSocket;

    int getsockname(EndPoint& addr) override { return underlay_->getsockname(addr); }
    int getpeername(EndPoint& addr) override { return underlay_->getpeername(addr); }
    int getsockname(char* path, size_t count) override { return underlay_->getsockname(path, count); }
    int getpeername(char* path, size_t count) override { return underlay_->getpeername(path, count); }
};

class ForwardSocketClient : public ForwardSocket<ISocketClient> {
public:
    using ForwardSocket::ForwardSocket;
};

class ForwardSocketServer : public ForwardSocket<ISocketServer> {
public:
    using ForwardSocket::ForwardSocket;

    int bind(const EndPoint& ep) override { return underlay_->bind(ep); }
    int bind(const char* path, size_t count) override { return underlay_->bind(path, count); }
    int listen(int backlog) override { return underlay_->listen(backlog); }
    int start_loop(bool block) override { return underlay_->start_loop(block); }
    void terminate() override { underlay_->terminate(); }
    int getsockname(EndPoint& addr) override { return underlay_->getsockname(addr); }
    int getpeername(EndPoint& addr) override { return underlay_->getpeername(addr); }
    int getsockname(char* path, size_t count) override { return underlay_->getsockname(path, count); }
    int getpeername(char* path, size_t count) override { return underlay_->getpeername(path, count); }
};

}  // namespace keltan::net
