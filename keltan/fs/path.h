#pragma once
// Paths as views, with an iterator over their components, and the creation of
// every directory of a path prefix.

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <string_view>

#include "keltan/fs/filesystem.h"

namespace keltan::fs {

// The longest path the file layer builds in its 4096-byte buffers.
constexpr size_t kMaxPathLen = 4094;

// A view of a path (not necessarily terminated).
class Path {
public:
    Path(const char* p) : len_(p ? strlen(p) : 0), p_(p) {}
    Path(std::string_view s) : len_(s.size()), p_(s.data()) {}

    // Walks the components, skipping runs of "/"; a terminating zero ends the
    // path as its length does.
    class iterator {
    public:
        iterator(const char* p, const char* end) : end_(end) { set(p); }

        // Positions on the first component at or after `p`; the iterator is
        // empty (the walk is over) when there is none.
        void set(const char* p);

        std::string_view operator*() const { return {start_, len_}; }
        iterator& operator++() {
            set(start_ + len_);
            return *this;
        }
        bool operator==(const iterator& rhs) const {
            return len_ == rhs.len_ && (len_ == 0 || start_ == rhs.start_);
        }

    private:
        const char* end_;
        size_t len_ = 0;
        const char* start_ = nullptr;
    };

    iterator begin() const { return {p_, p_ + len_}; }
    iterator end() const { return {nullptr, p_ + len_}; }

    // False when a ".." would climb above the directory the path starts from.
    bool level_valid() const;

private:
    size_t len_;
    const char* p_;
};

// Creates with `mode` every directory of `path` that a "/" follows ("a/b/"
// makes /a and /a/b, "a/b" only /a); existing ones are no error. 0, or -1 with
// the errno of the failing mkdir (ENAMETOOLONG past kMaxPathLen characters).
int mkdir_recursive(const std::string_view& path, IFileSystem* fs, unsigned mode);

}  // namespace keltan::fs
