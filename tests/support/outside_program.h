#pragma once
// Tests that run a program from outside the project ask for it here first:
// a missing one fails the test with a message naming it and the script that
// installs it, rather than a shell's "not found" deep inside the test.
// scripts/check-test-programs reads these calls to hold every such program
// to a package that plain scripts/setup installs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zelfs::testing {

// Whether `name` (a program on PATH or an absolute path) can be run.
inline ::testing::AssertionResult program_installed(const std::string& name) {
    const std::string line = "command -v '" + name + "' >/dev/null 2>&1";
    if (std::system(line.c_str()) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " is not installed: scripts/setup installs every program the "
                                         << "tests run";
}

}  // namespace zelfs::testing
