#pragma once
// String view and string types with character-set searches, tokenising and
// checked number parsing.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keltan/common/charset.h"

class estring_view;
class estring_tokens;

namespace keltan::detail {
size_t find_first_of(std::string_view s, const charset& set, bool member);
size_t find_last_of(std::string_view s, const charset& set, bool member);
bool parse_uint64(std::string_view s, unsigned base, uint64_t* out);
}  // namespace keltan::detail

// The read-only helpers that estring_view and estring share.
template <typename Derived>
class estring_ops {
public:
    // Positions of the first/last byte that is (not) in `set`, or npos.
    size_t find_first_of(const charset& set) const {
        return keltan::detail::find_first_of(text(), set, true);
    }
    size_t find_first_not_of(const charset& set) const {
        return keltan::detail::find_first_of(text(), set, false);
    }
    size_t find_last_of(const charset& set) const { return keltan::detail::find_last_of(text(), set, true); }
    size_t find_last_not_of(const charset& set) const {
        return keltan::detail::find_last_of(text(), set, false);
    }

    // Reads the leading run of decimal (or hex) digits. False when the text
    // does not begin with a digit or the value does not fit in 64 bits; the
    // output is then left untouched. Text after the digits is ignored.
    bool to_uint64_check(uint64_t* out = nullptr) const {
        return keltan::detail::parse_uint64(text(), 10, out);
    }
    bool hex_to_uint64_check(uint64_t* out = nullptr) const {
        return keltan::detail::parse_uint64(text(), 16, out);
    }

    // Walks the tokens separated by members of `delims`. With merging,
    // leading delimiters are skipped and runs of them count as one, so no
    // token is empty; without it every delimiter ends a token.
    estring_tokens split(const charset& delims, bool consecutive_merge = true) const;

private:
    std::string_view text() const {
        const auto& self = static_cast<const Derived&>(*this);
        return {self.data(), self.size()};
    }
};

class estring_view : public std::string_view, public estring_ops<estring_view> {
public:
    using std::string_view::basic_string_view;
    constexpr estring_view(std::string_view s) : std::string_view(s) {}
    estring_view(const std::string& s) : std::string_view(s) {}

    using estring_ops::find_first_not_of;
    using estring_ops::find_first_of;
    using estring_ops::find_last_not_of;
    using estring_ops::find_last_of;
    using std::string_view::find_first_not_of;
    using std::string_view::find_first_of;
    using std::string_view::find_last_not_of;
    using std::string_view::find_last_of;

    constexpr estring_view substr(size_t pos = 0, size_t n = npos) const {
        return std::string_view::substr(pos, n);
    }
};

class estring : public std::string, public estring_ops<estring> {
public:
    using std::string::basic_string;
    estring(const std::string& s) : std::string(s) {}
    estring(std::string&& s) : std::string(std::move(s)) {}

    using estring_ops::find_first_not_of;
    using estring_ops::find_first_of;
    using estring_ops::find_last_not_of;
    using estring_ops::find_last_of;
    using std::string::find_first_not_of;
    using std::string::find_first_of;
    using std::string::find_last_not_of;
    using std::string::find_last_of;

    using std::string::append;
    // Appends the decimal text of an integer (a minus sign for a negative one).
    template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>) estring& append(T value) {
        if constexpr (std::is_signed_v<T>) {
            if (value < 0) {
                push_back('-');
                return append_decimal(0 - static_cast<uint64_t>(value));
            }
        }
        return append_decimal(static_cast<uint64_t>(value));
    }

    estring_view view() const { return estring_view(data(), size()); }

private:
    estring& append_decimal(uint64_t value);
};

// Layout-compatible with the standard types (length and pointer for the view).
static_assert(sizeof(estring_view) == sizeof(std::string_view));
static_assert(sizeof(estring) == sizeof(std::string));

// The token walk of estring_ops::split; usable with range-for or next().
class estring_tokens {
public:
    estring_tokens(estring_view text, const charset& delims, bool consecutive_merge)
        : _rest(text),
          _delims(delims),
          _merge(consecutive_merge),
          _done(!consecutive_merge && text.empty()) {}

    // Yields the next token; false when the text is used up.
    bool next(estring_view& token);
    // The text not yet walked.
    estring_view remaining() const { return _rest; }

    class iterator {
    public:
        using value_type = estring_view;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(estring_tokens* walk) : _walk(walk) { ++*this; }
        const estring_view& operator*() const { return _token; }
        const estring_view* operator->() const { return &_token; }
        iterator& operator++() {
            if (!_walk->next(_token)) _walk = nullptr;
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return _walk == nullptr; }

    private:
        estring_tokens* _walk = nullptr;
        estring_view _token;
    };
    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() { return {}; }

private:
    estring_view _rest;
    charset _delims;
    bool _merge;
    bool _done;
};

template <typename Derived>
estring_tokens estring_ops<Derived>::split(const charset& delims, bool consecutive_merge) const {
    return estring_tokens(text(), delims, consecutive_merge);
}
