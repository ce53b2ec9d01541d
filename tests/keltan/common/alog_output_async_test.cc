#include "keltan/common/alog_output_async.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/keltan/common/alog_test_util.h"

namespace {

void write_line(ILogOutput* out, const std::string& line, int level = ALOG_INFO) {
    out->write(level, line.data(), line.data() + line.size());
}

// A target whose first write waits until the test opens the gate, so that the
// writer thread holds one line while the test fills the ring.
class GatedOutput : public CaptureLogOutput {
public:
    void write(int level, const char* begin, const char* end) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!entered_) {
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        }
        lock.unlock();
        CaptureLogOutput::write(level, begin, end);
    }
    void wait_until_entered() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, open_ = false;
};

TEST(AsyncLogOutput, DestructionWritesEveryAcceptedLine) {
    CaptureLogOutput target;
    ILogOutput* out = new_async_log_output(&target);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 1000; ++i) write_line(out, "line " + std::to_string(i) + "\n", i % 7);
    out->destruct();
    const auto lines = target.lines();
    ASSERT_EQ(lines.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(lines[i].text, "line " + std::to_string(i) + "\n");
        EXPECT_EQ(lines[i].level, i % 7);  // the target still learns each line's level
    }
}

TEST(AsyncLogOutput, FullRingDropsInsteadOfBlocking) {
    GatedOutput target;
    ILogOutput* out = new_async_log_output(&target);
    write_line(out, "first\n");
    target.wait_until_entered();
    // The writer holds "first"; its slot stays taken until the line is out, so
    // the ring has room for kRingSize - 1 more. Everything after is dropped,
    // and none of these calls waits for the blocked target.
    const int extra = 100;
    for (uint64_t i = 0; i < AsyncLogOutput::kRingSize - 1 + extra; ++i)
        write_line(out, std::to_string(i) + "\n");
    target.open();
    out->destruct();
    const auto lines = target.texts();
    ASSERT_EQ(lines.size(), AsyncLogOutput::kRingSize);
    EXPECT_EQ(lines[0], "first\n");
    for (uint64_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i], std::to_string(i - 1) + "\n");
}

TEST(AsyncLogOutput, ConcurrentProducersKeepTheirOrder) {
    CaptureLogOutput target;
    ILogOutput* out = new_async_log_output(&target);
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([out, t] {
            for (int i = 0; i < kLines; ++i) write_line(out, std::to_string(t) + ":" + std::to_string(i));
        });
    for (auto& p : producers) p.join();
    out->destruct();
    // Fewer lines than the ring holds: none may be lost.
    const auto lines = target.texts();
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    int next[kThreads] = {};
    for (const auto& line : lines) {
        const int t = line[0] - '0';
        ASSERT_EQ(line, std::to_string(t) + ":" + std::to_string(next[t]));
        ++next[t];
    }
}

TEST(AsyncLogOutput, ForwardsToTheTarget) {
    EXPECT_EQ(new_async_log_output(nullptr), nullptr);
    CaptureLogOutput target;
    ILogOutput* out = new_async_log_output(&target);
    out->set_throttle(7);
    EXPECT_EQ(target.get_throttle(), 7u);
    EXPECT_EQ(out->get_throttle(), 7u);
    EXPECT_EQ(out->get_log_file_fd(), target.get_log_file_fd());
    out->destruct();
}

}  // namespace
