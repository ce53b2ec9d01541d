#pragma once
// The program log captured for one test, with lookups by text.

#include <string>
#include <string_view>
#include <vector>

#include "src/common/zelfs_log.h"
#include "tests/keltan/common/alog_test_util.h"

namespace ZelFileSystem::testing {

struct FsLogCapture {
    CaptureLogOutput out;
    ScopedLogger scoped{*zelfs_logger_ptr, &out, ALOG_DEBUG};

    // The lines that contain `text`, in order.
    std::vector<std::string> matching(std::string_view text) {
        std::vector<std::string> found;
        for (const auto& line : out.texts()) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }
    size_t count(std::string_view text) { return matching(text).size(); }
};

}  // namespace ZelFileSystem::testing
