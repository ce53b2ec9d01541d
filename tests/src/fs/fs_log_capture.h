#pragma once
// The program log captured for one test, with lookups by text.
//
// The file system's threads log while a test captures: a thread may have read
// the logger's output just before the capture ends and still be writing to
// it. So the program's logger is pointed once, for the rest of the process,
// at a relay that hands each line, under its lock, to the output of the
// innermost capture or else to the output it replaced; a capture ends under
// that lock, and no line reaches its output once it is gone.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/zelfs_log.h"
#include "tests/keltan/common/alog_test_util.h"

namespace ZelFileSystem::testing {

class ProgramLogRelay final : public ILogOutput {
public:
    // Lives as long as the process: threads may log until its very end.
    static ProgramLogRelay& instance() {
        static auto* relay = new ProgramLogRelay;
        return *relay;
    }

    // Sends the program's lines to `output` until restore(); the output it replaced, for restore.
    ILogOutput* capture(ILogOutput* output) {
        std::lock_guard lock(mutex_);
        Logger& logger = *zelfs_logger_ptr;
        if (logger.output.load() != this) {
            fallback_ = logger.output.load();
            logger.output.store(this, std::memory_order_release);
        }
        ILogOutput* previous = target_;
        target_ = output;
        return previous;
    }
    void restore(ILogOutput* previous) {
        std::lock_guard lock(mutex_);
        target_ = previous;
    }

    void write(int level, const char* begin, const char* end) override {
        std::lock_guard lock(mutex_);
        (target_ ? target_ : fallback_)->write(level, begin, end);
    }
    int get_log_file_fd() override { return -1; }
    void set_throttle(uint64_t) override {}
    uint64_t get_throttle() override { return UINT64_MAX; }
    void destruct() override {}

private:
    std::mutex mutex_;
    ILogOutput* target_ = nullptr;
    ILogOutput* fallback_ = nullptr;
};

// The program's lines of every level go to `output` for the scope.
class ScopedProgramLog {
public:
    explicit ScopedProgramLog(ILogOutput* output)
        : level_(zelfs_logger_ptr->level.exchange(ALOG_DEBUG)),
          previous_(ProgramLogRelay::instance().capture(output)) {}
    ~ScopedProgramLog() {
        ProgramLogRelay::instance().restore(previous_);
        zelfs_logger_ptr->level.store(level_);
    }
    ScopedProgramLog(const ScopedProgramLog&) = delete;
    ScopedProgramLog& operator=(const ScopedProgramLog&) = delete;

private:
    unsigned level_;
    ILogOutput* previous_;
};

struct FsLogCapture {
    CaptureLogOutput out;
    ScopedProgramLog scoped{&out};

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
