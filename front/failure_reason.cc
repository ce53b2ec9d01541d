/*
 * Stands between the program's logger and its output, so that the first ERROR or FATAL message is
 * remembered while each line still reaches the old output. keep_first_error_line installs the
 * keeper, whose write hands the stripped message to note_failure_reason; send_status later fetches
 * it through failure_reason and sends it behind the status byte. One mutex guards the text, and an
 * atomic flag lets later error lines skip that lock.
 */
#include "front/failure_reason.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "keltan/common/alog.h"
#include "keltan/common/alog_output.h"
#include "options/zelfs_flags.h"
#include "src/common/zelfs_log.h"

namespace {

std::mutex reason_mutex;
std::string kept_reason;
std::atomic<bool> reason_kept{false};

// The message of a program line: what follows the prologue
// "time|LEVEL|pid=N|th=X|file:line|", without the newline.
std::string_view message_of(std::string_view line) {
    // Bars in the message itself survive: "t|ERROR|pid=1|th=2|a.cc:9|x|y" gives "x|y".
    for (int bars = 0; bars < 5; ++bars) {
        const size_t bar = line.find('|');
        if (bar == std::string_view::npos) break;
        line.remove_prefix(bar + 1);
    }
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

// Passes every line on to the program's output and keeps the first error.
class FirstErrorKeeper final : public ILogOutput {
public:
    ILogOutput* inner = nullptr;

    void write(int level, const char* begin, const char* end) override {
        // The relaxed load is a shortcut; a stale false is caught by the second check under the
        // lock.
        if ((static_cast<unsigned>(level) == ALOG_ERROR || static_cast<unsigned>(level) == ALOG_FATAL) && !reason_kept.load(std::memory_order_relaxed))
            note_failure_reason(message_of(std::string_view(begin, end - begin)));
        inner->write(level, begin, end);
    }
    int get_log_file_fd() override { return inner->get_log_file_fd(); }
    void set_throttle(uint64_t lines) override { inner->set_throttle(lines); }
    uint64_t get_throttle() override { return inner->get_throttle(); }
    void destruct() override {}
};

FirstErrorKeeper first_error_keeper;

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        // A signal before any byte went out is retried; other errors end the sending silently.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void keep_first_error_line() {
    // With the runtime's own format (enable_keltan_logs) the program's lines
    // bypass zelfs_logger: no reason is kept then.
    if (zelfs_logger_ptr != &zelfs_logger || zelfs_logger.output == &first_error_keeper) return;
    // Set before the switch below, since write uses inner at once.
    first_error_keeper.inner = zelfs_logger.output;
    zelfs_logger.output = &first_error_keeper;
}

void note_failure_reason(std::string_view reason) {
    std::lock_guard<std::mutex> lock(reason_mutex);
    if (reason_kept.load()) return;
    kept_reason = reason;
    // The receiver gets the reason as one line, so inner newlines must go.
    std::replace(kept_reason.begin(), kept_reason.end(), '\n', ' ');
    reason_kept.store(true);
}

std::string failure_reason() {
    std::lock_guard<std::mutex> lock(reason_mutex);
    return kept_reason;
}

void send_status(int status_fd, char status) {
    if (FLAGS_f) return;
    write_all(status_fd, std::string_view(&status, 1));
    if (status != 0) write_all(status_fd, failure_reason() + "\n");
}
