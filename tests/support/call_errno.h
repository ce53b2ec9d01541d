#pragma once
// What a system call made through the mount ended with, in the form tests
// compare: its errno when it returned -1, else 0.

#include <sys/types.h>

#include <cerrno>

namespace zelfs::testing {

inline int err(ssize_t r) {
    return r == -1 ? errno : 0;
}

}  // namespace zelfs::testing
