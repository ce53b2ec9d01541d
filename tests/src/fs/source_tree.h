#pragma once
// A small tree for tests that copy one into the mount: files, a 300 KB one
// among them, a subdirectory and links of every reach (in the same
// directory, down, up, dangling, to a directory); each target is the
// shortest path to where it leads, as readlink gives it back.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/file_bytes.h"

namespace zelfs::testing {

inline void make_source_tree(const std::string& dir) {
    ASSERT_EQ(run_shell("mkdir " + shell_quoted(dir) + " && cd " + shell_quoted(dir) +
                        " && mkdir -p sub/deeper && printf 'top\\n' > top.txt && printf 'inner\\n' > sub/in.txt"
                        " && head -c 300000 /dev/urandom > sub/deeper/blob"
                        " && ln -s top.txt same && ln -s sub/in.txt down && ln -s ../top.txt sub/up"
                        " && ln -s ../../top.txt sub/deeper/up2 && ln -s nonexistent dangling"
                        " && ln -s sub dirlink && ln -s .. sub/parent"),
              0);
}

}  // namespace zelfs::testing
