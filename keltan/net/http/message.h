#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "keltan/common/stream.h"
#include "keltan/net/http/headers.h"
#include "keltan/net/http/verb.h"
#include "keltan/net/socket.h"

namespace keltan::net::http {

// The cursor over received bytes that start-line parsers consume; offsets
// are taken from `begin`.
struct Parser {
    const char* pos;
    const char* begin;
    const char* end;

    // The text from the cursor up to the first `stop`, or up to the CR that
    // ends the line, or the end; the cursor moves there. Pieces of a start
    // line never reach into the header lines.
    std::string_view take_until(char stop);
    bool skip(std::string_view prefix);
    // Consumes the CR that ends a line and the LF after it.
    void end_line() {
        skip("\r");
        skip("\n");
    }
    uint16_t offset(std::string_view piece) const { return static_cast<uint16_t>(piece.data() - begin); }
};

// One HTTP/1.1 message in one caller-given buffer of at most 65,535 bytes:
// the start line at its head, the header lines after it and the header
// index at its far end. Reading the message reads its body; writing it
// writes its body.
class Message : public IStream {
public:
    enum State { kInitial = 0, kHeadSent = 1, kBodyWriting = 2, kHeadReceived = 3 };

    Message(char* buf, uint16_t capacity, bool buf_ownership = false);
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() override;

    int close() override { return 0; }
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const iovec* iov, int iovcnt) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const iovec* iov, int iovcnt) override;

    virtual int prepare_body_read_stream();
    virtual int prepare_body_write_stream();
    virtual int parse_start_line(Parser& parser) = 0;

    // Back to an empty message over the same buffer, releasing the stream.
    void reset();
    // The same over another buffer; an owned buffer is freed with free().
    void reset(char* buf, uint16_t capacity, bool buf_ownership);

    int send_header(ISocketStream* stream = nullptr);
    int send();
    ssize_t write_stream(IStream* source, uint64_t size);

    int receive_header(uint64_t timeout = -1);
    int receive_bytes(ISocketStream* stream);
    int append_bytes(uint16_t count);
    int skip_remain();

    // Body length; -1 means the body runs to the end of the connection.
    uint64_t body_size() const;
    // Size of the whole resource; -1 when not known.
    int64_t resource_size() const;

    Headers headers;

    int state() const { return state_; }
    void set_state(int state) { state_ = state; }
    Verb verb() const { return verb_; }
    void set_verb(Verb verb) { verb_ = verb; }
    ISocketStream* stream() const { return stream_; }
    void set_stream(ISocketStream* stream, bool ownership) {
        stream_ = stream;
        stream_ownership_ = ownership;
    }
    bool close_after() const { return close_after_; }
    bool keep_alive() const { return keep_alive_; }
    void set_keep_alive(bool keep_alive) { keep_alive_ = keep_alive; }
    char* buf() const { return buf_; }
    uint16_t buf_capacity() const { return buf_capacity_; }
    uint16_t buf_size() const { return buf_size_; }
    uint16_t body_offset() const { return body_offset_; }
    uint16_t body_prefetched() const { return body_prefetched_; }
    std::string_view version() const { return {buf_ + version_offset_, version_length_}; }

protected:
    static constexpr int kCarriedEntries = 15;

    // The protocol version: after "HTTP/" when present, up to `stop`.
    int parse_version(Parser& parser, char stop);
    void set_close_after();
    // Gives the stream back when the body left it clean, else closes it.
    void release_stream();
    // The header region: from `start` bytes into the buffer to its end.
    void reset_headers(uint16_t start, uint16_t used = 0);
    bool is_chunked() const;
    // The body stream, after sending the head when that is still due.
    IStream* body_writer();
    // Appends the Connection header when it is missing and the blank line;
    // the head's size, or -1 with ENOBUFS when it does not fit.
    ssize_t finish_head();
    // Whether the first body bytes may go out with a head not yet sent: they
    // fit the declared length, and the body is not chunked.
    bool can_carry_body(int iovcnt, size_t total) const;
    ssize_t send_header_with_body(const iovec* iov, int iovcnt, size_t total);

    int state_ = kInitial;
    char* buf_;
    uint16_t buf_capacity_;
    uint16_t buf_size_ = 0;
    bool buf_ownership_;
    uint16_t body_offset_ = 0;
    uint16_t body_prefetched_ = 0;
    uint16_t version_offset_ = 0;
    uint16_t version_length_ = 0;
    std::unique_ptr<IStream> body_stream_;
    ISocketStream* stream_ = nullptr;
    bool stream_ownership_ = false;
    bool close_after_ = false;
    bool keep_alive_ = true;
    Verb verb_ = Verb::UNKNOWN;
};

// Writes the decimal digits of `number` at `p` and moves `p` past them.
void buf_append(char*& p, uint64_t number);

}  // namespace keltan::net::http
