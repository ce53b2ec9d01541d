#pragma once
// Wrappers over another socket object of the same kind: they pass everything
// about the socket itself (names, options, timeouts, the object underneath)
// to the wrapped object and leave the data path to the derived class.

#include "keltan/net/socket.h"

namespace keltan::net {

// The wrapped object and whether the wrapper deletes it.
template <typename Wrapped>
class Forwarding {
protected:
    Forwarding(Wrapped* underlay, bool ownership) : underlay_(underlay), ownership_(ownership) {}
    ~Forwarding() {
        if (ownership_) delete underlay_;
    }
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;

    // Level 0 is the wrapped object; deeper levels are asked of it.
    void* underlay_object(uint64_t level) {
        return level == 0 ? static_cast<Object*>(underlay_) : underlay_->get_underlay_object(level - 1);
    }

    Wrapped* const underlay_;
    const bool ownership_;
};

class ForwardSocketStream : public ISocketStream, protected Forwarding<ISocketStream> {
public:
    ForwardSocketStream(ISocketStream* underlay, bool ownership) : Forwarding(underlay, ownership) {}

    uint64_t timeout() const override { return underlay_->timeout(); }
    void timeout(uint64_t tm) override { underlay_->timeout(tm); }
    int getsockname(EndPoint& addr) override { return underlay_->getsockname(addr); }
    int getpeername(EndPoint& addr) override { return underlay_->getpeername(addr); }
    int getsockname(char* path, size_t count) override { return underlay_->getsockname(path, count); }
    int getpeername(char* path, size_t count) override { return underlay_->getpeername(path, count); }
    int setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) override {
        return underlay_->setsockopt(level, opt_name, opt_val, opt_len);
    }
    int getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) override {
        return underlay_->getsockopt(level, opt_name, opt_val, opt_len);
    }
    void* get_underlay_object(uint64_t level) override { return underlay_object(level); }
};

class ForwardSocketClient : public ISocketClient, protected Forwarding<ISocketClient> {
public:
    ForwardSocketClient(ISocketClient* underlay, bool ownership) : Forwarding(underlay, ownership) {}

    int setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) override {
        return underlay_->setsockopt(level, opt_name, opt_val, opt_len);
    }
    int getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) override {
        return underlay_->getsockopt(level, opt_name, opt_val, opt_len);
    }
    uint64_t timeout() const override { return underlay_->timeout(); }
    void timeout(uint64_t tm) override { underlay_->timeout(tm); }
    void* get_underlay_object(uint64_t level) override { return underlay_object(level); }
};

class ForwardSocketServer : public ISocketServer, protected Forwarding<ISocketServer> {
public:
    ForwardSocketServer(ISocketServer* underlay, bool ownership) : Forwarding(underlay, ownership) {}

    int setsockopt(int level, int opt_name, const void* opt_val, socklen_t opt_len) override {
        return underlay_->setsockopt(level, opt_name, opt_val, opt_len);
    }
    int getsockopt(int level, int opt_name, void* opt_val, socklen_t* opt_len) override {
        return underlay_->getsockopt(level, opt_name, opt_val, opt_len);
    }
    int bind(const EndPoint& ep) override { return underlay_->bind(ep); }
    int bind(const char* path, size_t count) override { return underlay_->bind(path, count); }
    int listen(int backlog) override { return underlay_->listen(backlog); }
    int start_loop(bool block) override { return underlay_->start_loop(block); }
    void terminate() override { underlay_->terminate(); }
    uint64_t timeout() const override { return underlay_->timeout(); }
    void timeout(uint64_t tm) override { underlay_->timeout(tm); }
    int getsockname(EndPoint& addr) override { return underlay_->getsockname(addr); }
    int getpeername(EndPoint& addr) override { return underlay_->getpeername(addr); }
    int getsockname(char* path, size_t count) override { return underlay_->getsockname(path, count); }
    int getpeername(char* path, size_t count) override { return underlay_->getpeername(path, count); }
    void* get_underlay_object(uint64_t level) override { return underlay_object(level); }
};

}  // namespace keltan::net
