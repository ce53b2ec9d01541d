#pragma once
// An open byte stream on one object, handed out by a store's open_object and
// deleted by its caller. Failures are negative errnos; a handle that is not
// open answers -EINVAL.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ZelFileSystem {

class RawObjHandle {
public:
    virtual ~RawObjHandle() = default;
    virtual ssize_t read(void* buf, size_t count) = 0;
    virtual ssize_t pread(void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t write(const void* buf, size_t count) = 0;
    virtual int flush() = 0;
    virtual int close() = 0;
    virtual int64_t get_length() = 0;
    virtual int64_t tell() = 0;
    virtual int64_t seek(off_t offset) = 0;
    virtual int fallocate(off_t offset, off_t length) = 0;
    // The object was renamed while open: calls that name the object use its
    // new path (as the store's callers name objects) from now on.
    virtual void set_path(std::string_view) {}
};

}  // namespace ZelFileSystem
