#pragma once
#include <cstdint>
#include <span>

#include "keltan/common/stream.h"
#include "keltan/net/socket.h"

namespace keltan::net::http {

// A read-only stream: writing fails with ENOSYS.
class ROStream : public IStream {
public:
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const iovec* iov, int iovcnt) override;
};

// A write-only stream: reading fails with ENOSYS; closing does nothing.
class WOStream : public IStream {
public:
    int close() override { return 0; }
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const iovec* iov, int iovcnt) override;
};

// A body of known length (or one that runs to the end of the connection),
// served first from the bytes that arrived with the head.
class BodyReadStream : public ROStream {
public:
    BodyReadStream(ISocketStream* stream, std::span<char> prefetched, uint64_t size);
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const iovec* iov, int iovcnt) override;
    // 0 when the connection is clean for another request: the body was read
    // or the little that is left has been drained.
    int close() override;

protected:
    ISocketStream* stream_;
    char* prefetched_;
    uint64_t prefetched_size_;
    uint64_t body_remain_;
    bool until_close_;
};

// A chunked body, decoded in place in a window of the message buffer.
class ChunkedBodyReadStream : public BodyReadStream {
public:
    static constexpr size_t kWindowSize = 4096;

    ChunkedBodyReadStream(ISocketStream* stream, std::span<char> prefetched);
    ssize_t read(void* buf, size_t count) override;
    int close() override { return finished_ ? 0 : -1; }

private:
    ssize_t copy_chunk_data(char* out, size_t count);
    int next_chunk_size();
    int parse_chunk_line(std::string_view line);
    void consume_last_line_end();

    char* chunk_buf_;
    uint64_t chunk_remain_ = 0;
    uint64_t window_size_;
    uint64_t cursor_ = 0;
    bool finished_ = false;
};

// A body writer over a connection; its timeout is the connection's.
class SocketBodyWriter : public WOStream {
public:
    explicit SocketBodyWriter(ISocketStream* stream) : stream_(stream) {}
    uint64_t timeout() const override;
    void timeout(uint64_t us) override;

protected:
    ISocketStream* stream_;
};

// A body of declared length; bytes beyond it are dropped with a warning.
class BodyWriteStream : public SocketBodyWriter {
public:
    BodyWriteStream(ISocketStream* stream, uint64_t size) : SocketBodyWriter(stream), size_(size) {}
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const iovec* iov, int iovcnt) override;

private:
    size_t room_for(size_t count);

    uint64_t size_;
    uint64_t written_ = 0;
};

// A chunked body: every write is one chunk; a write of 0 bytes, close or
// destruction ends the body with the zero-size chunk, which is sent once.
class ChunkedBodyWriteStream : public SocketBodyWriter {
public:
    using SocketBodyWriter::SocketBodyWriter;
    ~ChunkedBodyWriteStream() override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const iovec* iov, int iovcnt) override;
    int close() override;

private:
    bool finished_ = false;
};

IStream* new_body_read_stream(ISocketStream* stream, std::span<char> prefetched, uint64_t size);
IStream* new_chunked_body_read_stream(ISocketStream* stream, std::span<char> prefetched);
IStream* new_body_write_stream(ISocketStream* stream, uint64_t size);
IStream* new_chunked_body_write_stream(ISocketStream* stream);

}  // namespace keltan::net::http
