/*
 * Keeps header text and its index in one buffer: the text grows up from the front, while an array
 * of entries, ending at the buffer's end, grows down toward it. Entries hold offsets from buf_ and
 * are sorted by name without regard to case, which the binary search behind find, equal_range and
 * get_value relies on. Text enters through insert, or already lies in the buffer at reset and is
 * indexed by parse. Headers then reads lengths and ranges out of the values found.
 */
#include "keltan/net/http/headers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "keltan/common/alog.h"
#include "keltan/common/ascii_case.h"
#include "keltan/net/http/digits.h"

namespace keltan::net::http {
namespace {

// Gives 0 for no digits and for overflow alike, so a caller that must tell these apart uses
// read_decimal itself; "12abc" gives 12.
uint64_t leading_number(std::string_view text) {
    uint64_t value = 0;
    return read_decimal(text, &value) == Digits::ok ? value : 0;
}

// A CR or LF would end the header line and start one of the writer's input:
// whatever a header is made of, it never reaches the text with one.
bool breaks_line(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

int HeaderAssistant::compare(std::string_view a, std::string_view b) {
    return keltan::stricmp_fast(a, b);
}

// Empties the index but leaves the text alone: the first size bytes of buf count as header text,
// which parse can then index.
void HeadersBase::reset(char* buf, uint16_t capacity, uint16_t size) {
    buf_ = buf;
    buf_capacity_ = capacity;
    buf_size_ = size;
    kv_size_ = 0;
    last_kv_ = 0;
}

uint16_t HeadersBase::lower_bound(std::string_view name) const {
    const KV* kvs = index();
    uint16_t lo = 0, hi = kv_size_;
    while (lo < hi) {
        uint16_t mid = lo + (hi - lo) / 2;
        if (HeaderAssistant::compare(kvs[mid].name.view(buf_), name) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

HeadersBase::iterator HeadersBase::find(std::string_view name) const {
    uint16_t pos = lower_bound(name);
    if (pos < kv_size_ && HeaderAssistant::compare(kv(pos).name.view(buf_), name) == 0) return {this, pos};
    return end();
}

std::pair<HeadersBase::iterator, HeadersBase::iterator> HeadersBase::equal_range(
    std::string_view name) const {
    uint16_t lo = lower_bound(name);
    uint16_t hi = lo;
    while (hi < kv_size_ && HeaderAssistant::compare(kv(hi).name.view(buf_), name) == 0) ++hi;
    return {{this, lo}, {this, hi}};
}

std::string_view HeadersBase::get_value(std::string_view name) const {
    iterator it = find(name);
    return it == end() ? std::string_view() : it.value();
}

bool HeadersBase::fits_another_kv() const {
    return buf_size_ + sizeof(KV) * (kv_size_ + 1) < buf_capacity_;
}

// Opens a gap by moving the pos smaller entries one slot toward the text; the caller has checked
// that there is room. An equal name goes ahead of those present, so find returns the newest one.
uint16_t HeadersBase::place_sorted(const KV& entry) {
    uint16_t pos = lower_bound(entry.name.view(buf_));
    // Taken before kv_size_ grows, since index() starts one slot lower afterwards.
    KV* old_start = index();
    memmove(old_start - 1, old_start, sizeof(KV) * pos);
    ++kv_size_;
    index()[pos] = entry;
    return pos;
}

// Puts the entry in front, unsorted: lookups by name do not work again until the index is sorted,
// as parse does at its end.
HeadersBase::KV* HeadersBase::kv_add(const KV& entry) {
    if (!fits_another_kv()) LOG_ERROR_RETURN(ENOBUFS, nullptr, "no buffer");
    ++kv_size_;
    index()[0] = entry;
    return index();
}

HeadersBase::KV* HeadersBase::kv_add_sort(const KV& entry) {
    if (!fits_another_kv()) LOG_ERROR_RETURN(ENOBUFS, nullptr, "no buffer");
    return index() + place_sorted(entry);
}

// A duplicate refused by allow_dup == 0 returns -EEXIST, while other failures return -1 with errno
// set; in each case text and index stay unchanged.
int HeadersBase::insert(std::string_view name, std::string_view value, int allow_dup) {
    if (breaks_line(name) || breaks_line(value)) LOG_ERROR_RETURN(EINVAL, -1, "refused a header with a line break");
    if (!allow_dup && find(name) != end()) return -EEXIST;
    size_t line = name.size() + 2 + value.size() + 2;
    if (buf_size_ + line + sizeof(KV) * (kv_size_ + 1) > buf_capacity_) {
        LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    }
    char* p = put_text(buf_ + buf_size_, name);
    p = put_text(p, ": ");
    p = put_text(p, value);
    put_text(p, "\r\n");
    KV entry{make_rstring16(buf_size_, name.size()),
             make_rstring16(buf_size_ + name.size() + 2, value.size())};
    buf_size_ += line;
    // Remembered so that value_append can extend this header while its line is still the last in
    // the text.
    last_kv_ = place_sorted(entry);
    return 0;
}

bool HeadersBase::value_append(std::string_view text) {
    if (breaks_line(text)) LOG_ERROR_RETURN(EINVAL, false, "refused a header value with a line break");
    // Only the value that ends the text can grow in place.
    if (last_kv_ >= kv_size_ || kv(last_kv_).value.end() + 2 != buf_size_) return false;
    if (buf_size_ + text.size() + sizeof(KV) * kv_size_ > buf_capacity_) {
        LOG_ERROR_RETURN(ENOBUFS, false, "no buffer");
    }
    // Writes over the closing CR LF and puts it back after the new text: "A: b" plus "c" becomes
    // "A: bc", and the size grows by 1 only.
    put_text(put_text(buf_ + buf_size_ - 2, text), "\r\n");
    buf_size_ += text.size();
    index()[last_kv_].value.length += text.size();
    return true;
}

// Replaces the Host value and moves the start of the buffer by delta bytes. Host must be the first
// line of the text, which is why its entry is found by name offset 0.
int HeadersBase::reset_host(int delta, std::string_view host) {
    if (breaks_line(host)) LOG_ERROR_RETURN(EINVAL, -1, "refused a Host with a line break");
    KV* kvs = index();
    KV* host_kv = std::find_if(kvs, kvs + kv_size_, [](const KV& e) { return e.name.offset == 0; });
    if (host_kv == kvs + kv_size_) LOG_ERROR_RETURN(EINVAL, -1, "no Host header to move");
    static constexpr int kHostLineExtra = sizeof("Host: \r\n") - 1;
    int old = host_kv->value.length;
    int diff = static_cast<int>(host.size()) - old;
    if (static_cast<long>(free_space()) < diff + delta) LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    // The other headers move first, or a longer Host would overwrite them. From "a.com" to
    // "example.org" with delta 0, they go from byte 13 to byte 19.
    memmove(buf_ + delta + kHostLineExtra + host.size(), buf_ + old + kHostLineExtra,
            buf_size_ - old - kHostLineExtra);
    // Offsets count from the new buf_, so they change by diff alone and not by delta.
    for (KV* e = kvs; e < kvs + kv_size_; ++e) {
        e->name.offset += diff;
        e->value.offset += diff;
    }
    host_kv->name = make_rstring16(0, 4);
    host_kv->value = make_rstring16(6, host.size());
    buf_size_ += diff;
    buf_ += delta;
    // Keeps the buffer's end, and so the index stored against it, at the same address.
    buf_capacity_ -= delta;
    put_text(put_text(put_text(buf_, "Host: "), host), "\r\n");
    return 0;
}

int HeadersBase::parse() {
    const char* p = buf_;
    const char* end = buf_ + buf_size_;
    while (p < end && *p != '\r') {
        auto* eol = static_cast<const char*>(memchr(p, '\r', end - p));
        // A last line without CR runs to the end of the text.
        if (!eol) eol = end;
        // A line without a colon carries no header; it is passed over.
        if (auto* colon = static_cast<const char*>(memchr(p, ':', eol - p))) {
            const char* value = colon + 1;
            while (value < eol && *value == ' ') ++value;
            KV entry{make_rstring16(p - buf_, colon - p), make_rstring16(value - buf_, eol - value)};
            if (!kv_add(entry)) LOG_ERROR_RETURN(0, -1, "add kv failed");
        }
        p = eol;
        if (p < end) ++p;
        if (p < end && *p == '\n') ++p;
    }
    // Sorting once here spares a shift of the index for every header added.
    std::sort(index(), index() + kv_size_, [this](const KV& a, const KV& b) {
        return HeaderAssistant::compare(a.name.view(buf_), b.name.view(buf_)) < 0;
    });
    return 0;
}

uint64_t Headers::content_length() const {
    return leading_number(get_value("Content-Length"));
}

bool Headers::content_length_overflows() const {
    uint64_t value;
    return read_decimal(get_value("Content-Length"), &value) == Digits::overflow;
}

// An absent header is not malformed, but an empty or overflowing value is. Trailing blanks are cut
// first because parse leaves them in the value; "12, 12" fails, as only 2 of its 6 characters are
// read.
bool Headers::content_length_malformed() const {
    iterator it = find("Content-Length");
    if (it == end()) return false;
    std::string_view value = it.value();
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    uint64_t n;
    size_t digits = 0;
    return read_decimal(value, &n, &digits) != Digits::ok || digits != value.size();
}

// Returns first and last byte, with -1 for a side not given: "bytes=100-" gives {100, -1}, and no
// header gives {0, -1}, the whole body. Of several ranges only the first counts, since reading
// stops at the comma.
std::pair<uint64_t, uint64_t> Headers::range() const {
    iterator it = find("Range");
    if (it == end()) return {0, -1};
    std::string_view v = it.value();
    size_t eq = v.find('=');
    size_t start = eq == std::string_view::npos ? 0 : eq + 1;
    size_t dash = v.find('-');
    std::string_view first, second;
    if (dash == std::string_view::npos) {
        first = v.substr(start);
        second = v;
    } else {
        first = start <= dash ? v.substr(start, dash - start) : std::string_view();
        second = v.substr(dash + 1);
    }
    // A suffix range: "bytes=-500" gives {-1, 500}, where the second number is a count of final
    // bytes and not a position.
    if (first.empty()) return {-1, leading_number(second)};
    return {leading_number(first), second.empty() ? -1 : leading_number(second)};
}

}  // namespace keltan::net::http
