#pragma once
#include <cstdint>
#include <string_view>
#include <utility>

#include "keltan/net/http/rstring_view.h"

namespace keltan::net::http {

// Orders header names ASCII case-insensitively, a prefix before the longer
// name, so that a search for content-length finds "Content-Length".
struct HeaderAssistant {
    static int compare(std::string_view a, std::string_view b);
};

// Header lines kept as text in a region of a message buffer, found through a
// sorted index of 8-byte entries at the far end of the same region. Nothing
// is allocated: names and values are views into the region.
class HeadersBase {
public:
    struct __attribute__((packed)) KV {
        rstring16 name;
        rstring16 value;
    };

    class iterator {
    public:
        iterator(const HeadersBase* headers, uint16_t pos) : headers_(headers), pos_(pos) {}
        std::string_view name() const { return headers_->kv(pos_).name.view(headers_->buf_); }
        std::string_view value() const { return headers_->kv(pos_).value.view(headers_->buf_); }
        std::pair<std::string_view, std::string_view> operator*() const { return {name(), value()}; }
        iterator& operator++() {
            ++pos_;
            return *this;
        }
        bool operator==(const iterator& other) const = default;
        uint16_t position() const { return pos_; }

    private:
        const HeadersBase* headers_;
        uint16_t pos_;
    };

    HeadersBase() = default;
    HeadersBase(char* buf, uint16_t capacity) { reset(buf, capacity); }

    // Takes a new region; `size` bytes of text are already in it, unindexed.
    void reset(char* buf, uint16_t capacity, uint16_t size = 0);

    char* buf() const { return buf_; }
    uint16_t size() const { return buf_size_; }
    uint16_t capacity() const { return buf_capacity_; }
    uint16_t kv_size() const { return kv_size_; }
    // Bytes between the end of the text and the start of the index.
    size_t free_space() const { return buf_capacity_ - buf_size_ - sizeof(KV) * kv_size_; }

    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, kv_size_}; }
    iterator find(std::string_view name) const;
    std::pair<iterator, iterator> equal_range(std::string_view name) const;
    std::string_view get_value(std::string_view name) const;

    // Adds a header line; -EEXIST when the name is there (unless
    // `allow_dup`), -1 with errno ENOBUFS when it does not fit, or EINVAL
    // when the name or value holds a CR or LF, which would start another
    // line. value_append and reset_host refuse a line break too.
    int insert(std::string_view name, std::string_view value, int allow_dup = 0);
    bool value_append(std::string_view text);
    KV* kv_add(const KV& entry);
    KV* kv_add_sort(const KV& entry);
    int reset_host(int delta, std::string_view host);
    int parse();

protected:
    KV* index() const { return reinterpret_cast<KV*>(buf_ + buf_capacity_) - kv_size_; }
    const KV& kv(uint16_t pos) const { return index()[pos]; }
    uint16_t lower_bound(std::string_view name) const;
    bool fits_another_kv() const;
    uint16_t place_sorted(const KV& entry);

    char* buf_ = nullptr;
    uint16_t buf_size_ = 0;
    uint16_t kv_size_ = 0;
    uint16_t buf_capacity_ = 0;
    uint16_t last_kv_ = 0;
};

class Headers : public HeadersBase {
public:
    using HeadersBase::HeadersBase;

    // Leading digits of "Content-Length"; 0 when absent or not a number, or
    // when content_length_overflows().
    uint64_t content_length() const;
    // "Content-Length" holds digits that do not fit 64 bits.
    bool content_length_overflows() const;
    // "Content-Length" is there and holds something else than digits (and
    // the blanks a value may end with): where the body ends is unknown.
    bool content_length_malformed() const;
    // (first, last) of "Range"; -1 stands for a part that is not given.
    std::pair<uint64_t, uint64_t> range() const;
};

}  // namespace keltan::net::http
