// The memory plan and the random-write check of the file-system options: the
// fields each rewrites and the lines each logs.

#include "options/zel_fs_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tests/keltan/common/alog_test_util.h"

namespace ZelFileSystem {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

// The captured lines, without their newlines.
std::vector<std::string> lines_of(CaptureLogOutput& out) {
    std::vector<std::string> result;
    // Each text is taken by value, so trimming it leaves the capture as it was. The empty check
    // comes first because back() on an empty string is undefined, and at most one newline is
    // removed.
    for (std::string text : out.texts()) {
        if (!text.empty() && text.back() == '\n') text.pop_back();
        result.push_back(text);
    }
    return result;
}

// Each captured line ends with its expected message, whatever prologue is in front.
void expect_messages(CaptureLogOutput& out, const std::vector<std::string>& messages) {
    const std::vector<std::string> lines = lines_of(out);
    // Stops this helper on a count mismatch, since the loop below indexes both vectors by the same
    // i. The printed lines show what was really logged.
    ASSERT_EQ(lines.size(), messages.size()) << ::testing::PrintToString(lines);
    // The separator in front of the message makes the match cover the whole message: a line with
    // extra words before the expected text fails, which a bare suffix test would let through.
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].ends_with("|" + messages[i]) || lines[i].ends_with(":" + messages[i]))
            << lines[i] << "\n does not end with: " << messages[i];
}

// Expected option values after the call, checked for failing calls too. Untouched defaults read
// {64, 256, 64, 0}, as the row whose demand fits its budget shows.
struct Fields {
    uint32_t upload_concurrency;
    uint32_t prefetch_concurrency;
    // Keeps its 64 while prefetch_concurrency drops to 93, but falls to 1 when that drops to 1, so
    // it does not end up above the total in a rewritten plan.
    int32_t prefetch_concurrency_per_file;
    // Signed because -1 is one of the inputs; 0 stands for auto.
    int32_t prefetch_chunks;
};

struct MemLimitCase {
    const char* name;
    // Runs on default-constructed options just before the call, so a row states only what differs
    // from the defaults.
    std::function<void(ZelFsOptions&)> setup;
    // Limit in bytes as passed in; the 64 MiB named in some rows is already subtracted here.
    uint64_t total;
    // Share of the limit the buffers may use. Both ends are excluded: 0.0 and 1.0 give -EINVAL.
    double rw_ratio;
    int result;
    Fields fields;
    // The complete output in order, so an empty list means that nothing may be logged.
    std::vector<std::string> lines;
};

// The budget is 0.6 * 4227858432 = 2536715059 bytes. Demand is 64 uploads of 8 MiB (512 MiB) and
// 256 prefetches of 24 MiB (6 GiB), a ratio of 1:12, so reads get 12/13 of the budget, 2341583131,
// and writes the remaining 195131928. Dividing by the unit sizes and rounding down gives
// 2341583131 / 24 MiB = 93 and 195131928 / 8 MiB = 23.
const std::vector<std::string> kEightGiBMachinePlan = {
    "Before adjusting read/write options.",
    "Memory limit 4227858432 Bytes, write buffer 536870912 Bytes, read buffer 6442450944 Bytes",
    "After adjusting read/write options.",
    "Memory limit 4227858432 Bytes, write buffer 195131928 Bytes, read buffer 2341583131 Bytes",
    "upload_concurrency changed from 64 to 23",
    "prefetch_concurrency changed from 256 to 93",
};

// Takes the list by value, so the shared plan stays unchanged for the other rows.
std::vector<std::string> with(std::vector<std::string> lines, const std::string& extra) {
    lines.push_back(extra);
    return lines;
}

// Must stay below kEightGiBMachinePlan, which its initializers copy: objects in one source file
// are initialized in order of definition. The 279 and 280 rows bracket the read budget, as
// 2341583131 / 8 MiB is 279.1. With a 64 MiB limit the write share of 3097333 bytes holds no 8 MiB
// buffer, yet the count is raised to 1 instead of 0. The 16 GiB row has a 9.6 GiB budget against
// 6.5 GiB of demand, so nothing is rewritten or logged.
const MemLimitCase kCases[] = {
    {"half of an 8 GiB machine less 64 MiB",
     [](ZelFsOptions&) {},
     4 * kGiB - 64 * kMiB,
     0.6,
     0,
     {23, 93, 64, 0},
     kEightGiBMachinePlan},
    {"prefetch_chunks -1 is reset",
     [](ZelFsOptions& o) { o.prefetch_chunks = -1; },
     4 * kGiB - 64 * kMiB,
     0.6,
     0,
     {23, 93, 64, 0},
     with(kEightGiBMachinePlan, "Set invalid prefetch_chunks -1 to auto(0) when memory is limited.")},
    {"prefetch_chunks beyond the read budget is reset",
     [](ZelFsOptions& o) { o.prefetch_chunks = 280; },
     4 * kGiB - 64 * kMiB,
     0.6,
     0,
     {23, 93, 64, 0},
     with(kEightGiBMachinePlan, "Set invalid prefetch_chunks 280 to auto(0) when memory is limited.")},
    {"prefetch_chunks within the read budget stays",
     [](ZelFsOptions& o) { o.prefetch_chunks = 279; },
     4 * kGiB - 64 * kMiB,
     0.6,
     0,
     {23, 93, 64, 279},
     kEightGiBMachinePlan},
    {"demand within the budget changes nothing",
     [](ZelFsOptions&) {},
     16 * kGiB,
     0.6,
     0,
     {64, 256, 64, 0},
     {}},
    {"128 MiB less 64 MiB leaves one of each",
     [](ZelFsOptions&) {},
     64 * kMiB,
     0.6,
     0,
     {1, 1, 1, 0},
     {"Before adjusting read/write options.",
      "Memory limit 67108864 Bytes, write buffer 536870912 Bytes, read buffer 6442450944 Bytes",
      "After adjusting read/write options.",
      "Memory limit 67108864 Bytes, write buffer 3097333 Bytes, read buffer 37167985 Bytes",
      "upload_concurrency changed from 64 to 1", "prefetch_concurrency changed from 256 to 1"}},
    {"limit not above the upload buffer",
     [](ZelFsOptions&) {},
     8 * kMiB,
     0.6,
     -EINVAL,
     {64, 256, 64, 0},
     {"The total_mem_limit(8388608) should greater than upload_buffer_size(8388608)"}},
    {"read-only skips the upload buffer check",
     [](ZelFsOptions& o) { o.ro = true; },
     8 * kMiB,
     0.6,
     0,
     {1, 1, 1, 0},
     {"Before adjusting read/write options.",
      "Memory limit 8388608 Bytes, write buffer 0 Bytes, read buffer 6442450944 Bytes",
      "After adjusting read/write options.",
      "Memory limit 8388608 Bytes, write buffer 0 Bytes, read buffer 5033164 Bytes",
      "upload_concurrency changed from 64 to 1", "prefetch_concurrency changed from 256 to 1"}},
    {"ratio of 1",
     [](ZelFsOptions&) {},
     4 * kGiB,
     1.0,
     -EINVAL,
     {64, 256, 64, 0},
     {"Invalid rw_ratio 1.0000"}},
    {"ratio of 0",
     [](ZelFsOptions&) {},
     4 * kGiB,
     0.0,
     -EINVAL,
     {64, 256, 64, 0},
     {"Invalid rw_ratio 0.0000"}},
    {"limit of 0", [](ZelFsOptions&) {}, 0, 0.6, -EINVAL, {64, 256, 64, 0}, {"Invalid rw_ratio 0.6000"}},
    {"1 GiB cache in a 1.5 GiB limit",
     [](ZelFsOptions& o) { o.memory_data_cache_size = kGiB; },
     kGiB + 512 * kMiB,
     0.6,
     -EINVAL,
     {64, 256, 64, 128},
     {"prefetch_chunks changed from 0 to 128",
      "The total_mem_limit 1610612736 Bytes is too small, at least 1706 MiBytes"}},
    {"1 GiB cache in a 4 GiB limit",
     [](ZelFsOptions& o) { o.memory_data_cache_size = kGiB; },
     4 * kGiB,
     0.6,
     0,
     {64, 256, 64, 128},
     {"prefetch_chunks changed from 0 to 128", "Before adjusting read/write options.",
      "Memory limit 4294967296 Bytes, write buffer 536870912 Bytes, read buffer 1073741824 Bytes",
      "After adjusting read/write options.",
      "Memory limit 4294967296 Bytes, write buffer 536870912 Bytes, read buffer 1073741824 Bytes",
      "upload_concurrency changed from 64 to 64"}},
    {"cache leaves a quarter of the rest to writes",
     [](ZelFsOptions& o) {
         // With a memory cache the read side is the cache size itself and prefetch_concurrency
         // stays as it is. Writes get at most a quarter of what the cache leaves: (2 GiB - 1 GiB)
         // / 4 = 256 MiB, or 32 buffers of 8 MiB. In the 4 GiB row that quarter is 768 MiB, above
         // the 512 MiB demand, so all 64 stay.
         o.memory_data_cache_size = kGiB;
         // Already 1 GiB / 8 MiB, the value the cache plan would derive, so no "prefetch_chunks
         // changed" line is expected.
         o.prefetch_chunks = 128;
     },
     2 * kGiB,
     0.6,
     0,
     {32, 256, 64, 128},
     {"Before adjusting read/write options.",
      "Memory limit 2147483648 Bytes, write buffer 536870912 Bytes, read buffer 1073741824 Bytes",
      "After adjusting read/write options.",
      "Memory limit 2147483648 Bytes, write buffer 268435456 Bytes, read buffer 1073741824 Bytes",
      "upload_concurrency changed from 64 to 32"}},
    {"read-only cache plan stops after the size check",
     [](ZelFsOptions& o) {
         o.memory_data_cache_size = kGiB;
         // Read-only still derives prefetch_chunks and passes the minimum size check, 1 GiB / 0.6
         // or about 1706 MiB, but gets no write plan and so no adjusting lines.
         o.ro = true;
     },
     2 * kGiB,
     0.6,
     0,
     {64, 256, 64, 128},
     {"prefetch_chunks changed from 0 to 128"}},
    {"upload buffer beyond the cache plan's write budget",
     [](ZelFsOptions& o) {
         o.memory_data_cache_size = kGiB;
         o.prefetch_chunks = 128;
         // One buffer exceeds the whole write budget: (1792 MiB - 1024 MiB) / 4 = 192 MiB. The
         // limit itself is above the 1706 MiB minimum, so the call gets as far as this check and
         // fails with upload_concurrency still 64.
         o.upload_buffer_size = 256 * kMiB;
     },
     kGiB + 768 * kMiB,
     0.6,
     -EINVAL,
     {64, 256, 64, 128},
     {"Before adjusting read/write options.",
      "Memory limit 1879048192 Bytes, write buffer 17179869184 Bytes, read buffer 1073741824 Bytes",
      "After adjusting read/write options.",
      "Memory limit 1879048192 Bytes, write buffer 201326592 Bytes, read buffer 1073741824 Bytes",
      "The upload_buffer_size 268435456 Bytes is too large, at most 201326592 Bytes"}},
    {"cache plan without prefetching",
     [](ZelFsOptions& o) {
         o.memory_data_cache_size = kGiB;
         // Rejected before prefetch_chunks is derived from the cache, hence the expected 0 there
         // and the single line.
         o.prefetch_concurrency = 0;
     },
     4 * kGiB,
     0.6,
     -EINVAL,
     {64, 0, 64, 0},
     {"prefetch_concurrency must be greater than 0."}},
};

TEST(ZelFsOptions, ApplyMemLimitRewritesConcurrencyAndLogsThePlan) {
    for (const MemLimitCase& c : kCases) {
        SCOPED_TRACE(c.name);
        CaptureLogOutput out;
        // Declared after the capture it points to, so it is destroyed first. Both are new for each
        // row, which keeps lines of one case out of the next.
        ScopedLogger scoped(default_logger, &out, ALOG_DEBUG);
        ZelFsOptions opts;
        c.setup(opts);
        EXPECT_EQ(ZelFsOptions::apply_mem_limit(&opts, c.total, c.rw_ratio), c.result);
        // Compared even when the call fails, because a failure can leave changes behind: the 1.5
        // GiB row returns -EINVAL with prefetch_chunks already set to 128.
        EXPECT_EQ(opts.upload_concurrency, c.fields.upload_concurrency);
        EXPECT_EQ(opts.prefetch_concurrency, c.fields.prefetch_concurrency);
        EXPECT_EQ(opts.prefetch_concurrency_per_file, c.fields.prefetch_concurrency_per_file);
        EXPECT_EQ(opts.prefetch_chunks, c.fields.prefetch_chunks);
        expect_messages(out, c.lines);
    }
}

TEST(ZelFsOptions, ApplyMemLimitLogsAtTheLevelOfEachLine) {
    CaptureLogOutput out;
    ScopedLogger scoped(default_logger, &out, ALOG_DEBUG);
    ZelFsOptions opts;
    // Adds the reset message after the six plan lines, giving the one warning expected at the end.
    opts.prefetch_chunks = -1;
    ASSERT_EQ(ZelFsOptions::apply_mem_limit(&opts, 4 * kGiB - 64 * kMiB, 0.6), 0);
    std::vector<int> levels;
    for (const auto& line : out.lines()) levels.push_back(line.level);
    EXPECT_THAT(levels, ::testing::ElementsAre(ALOG_INFO, ALOG_INFO, ALOG_INFO, ALOG_INFO, ALOG_INFO,
                                               ALOG_INFO, ALOG_WARN));

    CaptureLogOutput err;
    // Redirects the same logger again while the first redirection is still in scope; the two are
    // undone in reverse order.
    ScopedLogger scoped_err(default_logger, &err, ALOG_DEBUG);
    ZelFsOptions again;
    ASSERT_EQ(ZelFsOptions::apply_mem_limit(&again, 0, 0.6), -EINVAL);
    // Has to be an ASSERT, since the next line reads element 0.
    ASSERT_EQ(err.lines().size(), 1u);
    EXPECT_EQ(err.lines()[0].level, ALOG_ERROR);
}

TEST(ZelFsOptions, ValidateRandomWrite) {
    // An empty temp_dir switches the check off: the first row passes although it combines
    // appendable objects with HDFS. A null line means that nothing may be logged.
    struct {
        const char* name;
        const char* temp_dir;
        bool appendable;
        int32_t backend;
        int result;
        const char* line;
    } cases[] = {
        {"no staging directory", "", true, ZelFsOptions::kHdfsBackend, 0, nullptr},
        {"staging on the object store", "/var/tmp/zelfs", false, ZelFsOptions::kObjStoreBackend, 0, nullptr},
        {"staging with appendable objects", "/var/tmp/zelfs", true, ZelFsOptions::kObjStoreBackend, -EINVAL,
         "temp_dir and enable_appendable_object are exclusive"},
        {"staging on HDFS", "/var/tmp/zelfs", false, ZelFsOptions::kHdfsBackend, -EINVAL,
         "temp_dir (random write) is not supported on the HDFS backend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLogOutput out;
        ScopedLogger scoped(default_logger, &out, ALOG_DEBUG);
        ZelFsOptions opts;
        opts.temp_dir = c.temp_dir;
        opts.enable_appendable_object = c.appendable;
        opts.backend_type = c.backend;
        EXPECT_EQ(ZelFsOptions::validate_random_write(opts), c.result);
        // The null test is needed because building a std::string from a null pointer is undefined.
        expect_messages(out, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace ZelFileSystem
