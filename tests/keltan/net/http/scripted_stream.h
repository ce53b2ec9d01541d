#pragma once
// A connection whose peer follows a script: every recv hands out at most one
// of the canned segments, so a head or a chunk line can arrive split across
// reads exactly where a test wants; read gathers segments until its count is
// met or the script ends. Everything written is recorded.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "keltan/net/socket.h"

namespace keltan::net::http::testing {

class ScriptedStream : public ISocketStream {
public:
    explicit ScriptedStream(std::vector<std::string> segments = {})
        : segments_(segments.begin(), segments.end()) {}

    std::string written;
    bool closed = false;
    uint64_t timeout_us = -1;
    // Writes fail with EPIPE once this many bytes went out.
    size_t write_limit = SIZE_MAX;
    // Calls of write and writev, each of which is one system call on a socket.
    int write_calls = 0;

    bool script_done() const { return segments_.empty(); }
    size_t unread() const {
        size_t n = 0;
        for (auto& s : segments_) n += s.size();
        return n;
    }

    int close() override {
        closed = true;
        return 0;
    }
    ssize_t read(void* buf, size_t count) override {
        size_t done = 0;
        while (done < count) {
            ssize_t r = recv(static_cast<char*>(buf) + done, count - done, 0);
            if (r <= 0) break;
            done += r;
        }
        return done;
    }
    ssize_t readv(const iovec* iov, int iovcnt) override {
        ssize_t total = 0;
        for (int i = 0; i < iovcnt; ++i) {
            ssize_t r = read(iov[i].iov_base, iov[i].iov_len);
            total += r;
            if (static_cast<size_t>(r) < iov[i].iov_len) break;
        }
        return total;
    }
    ssize_t write(const void* buf, size_t count) override {
        ++write_calls;
        return send(buf, count, 0);
    }
    ssize_t writev(const iovec* iov, int iovcnt) override {
        ++write_calls;
        return send(iov, iovcnt, 0);
    }
    uint64_t timeout() const override { return timeout_us; }
    void timeout(uint64_t us) override { timeout_us = us; }

    ssize_t recv(void* buf, size_t count, int) override {
        if (closed) {
            errno = EBADF;
            return -1;
        }
        if (segments_.empty() || count == 0) return 0;
        std::string& front = segments_.front();
        size_t n = std::min(count, front.size());
        // The fuzz targets poison the unreceived part of their buffers.
        ASAN_UNPOISON_MEMORY_REGION(buf, n);
        memcpy(buf, front.data(), n);
        front.erase(0, n);
        if (front.empty()) segments_.pop_front();
        return n;
    }
    ssize_t recv(const iovec* iov, int iovcnt, int flags) override {
        return iovcnt > 0 ? recv(iov[0].iov_base, iov[0].iov_len, flags) : 0;
    }
    ssize_t send(const void* buf, size_t count, int) override {
        if (closed || written.size() + count > write_limit) {
            errno = EPIPE;
            return -1;
        }
        written.append(static_cast<const char*>(buf), count);
        return count;
    }
    ssize_t send(const iovec* iov, int iovcnt, int flags) override {
        ssize_t total = 0;
        for (int i = 0; i < iovcnt; ++i) {
            if (send(iov[i].iov_base, iov[i].iov_len, flags) < 0) return -1;
            total += iov[i].iov_len;
        }
        return total;
    }
    ssize_t sendfile(int, off_t, size_t) override { return unsupported(); }

    void* get_underlay_object(uint64_t) override { return nullptr; }
    int setsockopt(int, int, const void*, socklen_t) override { return unsupported(); }
    int getsockopt(int, int, void*, socklen_t*) override { return unsupported(); }
    int getsockname(EndPoint&) override { return unsupported(); }
    int getpeername(EndPoint&) override { return unsupported(); }
    int getsockname(char*, size_t) override { return unsupported(); }
    int getpeername(char*, size_t) override { return unsupported(); }

private:
    static int unsupported() {
        errno = ENOSYS;
        return -1;
    }

    std::deque<std::string> segments_;
};

}  // namespace keltan::net::http::testing
