/*
 * Sends a message body over a connection, either as plain bytes held to a declared length or as
 * chunks framed with their size. Both writers treat a short write on the connection as failure and
 * report only body bytes to the caller, never the framing. The length writer advances its counter
 * after a successful send; the chunked one keeps a flag that its terminator has gone out.
 */
#include <cerrno>
#include <cstdio>
#include <vector>

#include "keltan/common/alog.h"
#include "keltan/common/iovector.h"
#include "keltan/net/http/body_stream.h"

namespace keltan::net::http {
namespace {

constexpr int kStackEntries = 32;
constexpr char kLastChunk[] = "0\r\n\r\n";

}  // namespace

uint64_t SocketBodyWriter::timeout() const {
    // Without a stream the result is the largest uint64_t, since -1 is converted to the unsigned
    // return type.
    return stream_ ? stream_->timeout() : -1;
}

void SocketBodyWriter::timeout(uint64_t us) {
    if (stream_) stream_->timeout(us);
}

size_t BodyWriteStream::room_for(size_t count) {
    if (written_ + count <= size_) return count;
    LOG_WARN("data size overflow");
    // With 10 bytes declared and 8 written, a request for 5 is cut to 2; the caller sees the
    // smaller count returned.
    return size_ - written_;
}

ssize_t BodyWriteStream::write(const void* buf, size_t count) {
    count = room_for(count);
    if (stream_->write(buf, count) != static_cast<ssize_t>(count)) return -1;
    written_ += count;
    return count;
}

ssize_t BodyWriteStream::writev(const iovec* iov, int iovcnt) {
    size_t total = iov_total(iov, iovcnt);
    size_t count = room_for(total);
    ssize_t r;
    if (count == total) {
        r = stream_->writev(iov, iovcnt);
    } else {
        // Cutting the list changes its entries and the caller's are const, so a copy is cut; it
        // goes on the heap only for more than 32 entries.
        iovec on_stack[kStackEntries];
        std::vector<iovec> on_heap;
        iovec* copy = on_stack;
        if (iovcnt > kStackEntries) {
            on_heap.resize(iovcnt);
            copy = on_heap.data();
        }
        std::copy(iov, iov + iovcnt, copy);
        iovector_view cut(copy, iovcnt);
        cut.shrink_to(count);
        r = stream_->writev(cut.iov, cut.iovcnt);
    }
    if (r != static_cast<ssize_t>(count)) return -1;
    written_ += count;
    return count;
}

ChunkedBodyWriteStream::~ChunkedBodyWriteStream() {
    // Inside a destructor this call resolves to this class's own close. The connection must still
    // exist here if the body has not been ended yet.
    close();
}

ssize_t ChunkedBodyWriteStream::write(const void* buf, size_t count) {
    // A chunk of size 0 would mean the end of the body, so an empty write is turned into exactly
    // that.
    if (count == 0) return close();
    char size_line[24];
    int line_size = snprintf(size_line, sizeof(size_line), "%zx\r\n", count);
    iovec pieces[3] = {{size_line, static_cast<size_t>(line_size)},
                       {const_cast<void*>(buf), count},
                       {const_cast<char*>("\r\n"), 2}};
    // For 26 bytes the size line is "1a" plus CR LF, 4 bytes, so the whole chunk is 4 + 26 + 2 =
    // 32.
    ssize_t expected = line_size + count + 2;
    return stream_->writev(pieces, 3) == expected ? static_cast<ssize_t>(count) : -1;
}

ssize_t ChunkedBodyWriteStream::writev(const iovec* iov, int iovcnt) {
    size_t total = iov_total(iov, iovcnt);
    if (total == 0) return close();
    char size_line[24];
    int line_size = snprintf(size_line, sizeof(size_line), "%zx\r\n", total);
    if (stream_->write(size_line, line_size) != line_size) return -1;
    if (stream_->writev(iov, iovcnt) != static_cast<ssize_t>(total)) return -1;
    if (stream_->write("\r\n", 2) != 2) return -1;
    return total;
}

// Ends the body once: a zero-length write, close and destruction all land
// here, and only the first of them sends the last chunk.
int ChunkedBodyWriteStream::close() {
    if (finished_) return 0;
    // The three pieces are the zero size, the end of its line and the empty line that ends the
    // body: 1 + 2 + 2 = 5 bytes.
    iovec last[3] = {{const_cast<char*>(kLastChunk), 1},
                     {const_cast<char*>(kLastChunk + 1), 2},
                     {const_cast<char*>(kLastChunk + 3), 2}};
    if (stream_->writev(last, 3) != 5) return -1;
    finished_ = true;
    return 0;
}

IStream* new_body_write_stream(ISocketStream* stream, uint64_t size) {
    return new BodyWriteStream(stream, size);
}

IStream* new_chunked_body_write_stream(ISocketStream* stream) {
    return new ChunkedBodyWriteStream(stream);
}

}  // namespace keltan::net::http
