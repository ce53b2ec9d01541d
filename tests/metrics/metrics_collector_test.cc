// The metric nodes, the collector's history and the query forms, driven
// snapshot by snapshot on a collector of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "metrics/metrics_collector.h"
#include "metrics/metrics_query.h"

namespace ZelFileSystem::Metric {
namespace {

// Follows counts from MetricsNode::report() through MetricsCollector::snapshot() into the history
// that get_metrics(), get_metrics_map() and get_metrics_string() read. A report shows in a query
// once a snapshot has taken it in. Tests on the fixture's collector take the snapshots by hand,
// and two of them stand for one second, so rates come out exact without waiting. The mask of
// enabled types is shared by the whole process, so the fixture saves it when built and restores it
// when destroyed; otherwise a test that narrows it would change what later tests count.
class MetricsTest : public ::testing::Test {
protected:
    ~MetricsTest() override { g_enabled_metrics_mask = saved_mask_; }

    // One snapshot after each report.
    void report_and_snapshot(MetricsNode& node, int times, MetricsVal each) {
        for (int i = 0; i < times; ++i) {
            // The latency is the total for all calls of the report, not a value per call: 30 us
            // with a count of 3 averages 10 us.
            node.report(each.latency_us, each.bytes, each.count);
            collector->snapshot();
        }
    }

    std::shared_ptr<MetricsCollector> collector = std::make_shared<MetricsCollector>(false);

private:
    uint32_t saved_mask_ = g_enabled_metrics_mask;
};

// Text wider than the column is returned whole, never cut.
std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

struct FilterCase {
    std::string filter;
    std::string reply;
    uint32_t mask;
};

TEST_F(MetricsTest, FilterEnablesIoAndTheNamedTypes) {
    // The bits of the mask are io 1, fs 2, zel 4 and internal 8, so "fs,internal" gives 1 + 2 + 8
    // = 0b1011. Io is on whatever the filter says, which is why naming it lists it twice. Empty
    // and unknown names are skipped, case counts, and the reply keeps the order of the filter.
    const FilterCase cases[] = {
        {"fs,internal", "Enabled metrics: io metrics, fs metrics, internal metrics", 0b1011},
        {"overall", "Enabled all metrics.", 0b1111},
        {"zel,,bogus,fs", "Enabled metrics: io metrics, zel metrics, fs metrics", 0b0111},
        {"io", "Enabled metrics: io metrics, io metrics", 0b0001},
        {"FS", "Enabled metrics: io metrics", 0b0001},
        {"", "Enabled metrics: io metrics", 0b0001},
        {",,,", "Enabled metrics: io metrics", 0b0001},
    };
    for (const auto& c : cases) {
        // Starting from all types on shows that a filter replaces the mask and does not add to it.
        g_enabled_metrics_mask = 0b1111;
        EXPECT_EQ(set_enabled_metrics(c.filter), c.reply) << c.filter;
        EXPECT_EQ(g_enabled_metrics_mask.load(), c.mask) << c.filter;
    }
}

// The mask is applied at the time of the report. The first lookup report comes while fs is off and
// is lost for good, so the average is 30 and not 20. Both read reports count: (10 + 20) / 2 = 15.
TEST_F(MetricsTest, OnlyEnabledTypesCount) {
    MetricsNode read("read", MetricsType::io, collector);
    MetricsNode lookup("lookup", MetricsType::fs, collector);
    set_enabled_metrics("");
    read.report(10, 100, 1);
    lookup.report(10, 0, 1);
    set_enabled_metrics("fs");
    lookup.report(30, 0, 1);
    read.report(20, 100, 1);
    collector->snapshot();
    collector->snapshot();

    const MetricsResults r = get_metrics(*collector, 1);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.at("read").count, 2u);
    EXPECT_EQ(r.at("read").avg_latency_us, 15u);
    EXPECT_EQ(r.at("read").bytes, 200u);
    EXPECT_EQ(r.at("lookup").count, 1u);
    EXPECT_EQ(r.at("lookup").avg_latency_us, 30u);
}

TEST_F(MetricsTest, NamesWithoutCallsAreLeftOut) {
    MetricsNode read("read", MetricsType::io, collector);
    MetricsNode write("write", MetricsType::io, collector);
    read.report(0, 4096, 0);  // bytes alone are no call
    write.report(7, 10, 1);
    collector->snapshot();
    // Two snapshots fill the one second asked for, so the rates equal the totals: 10 bytes per
    // second and 1 call per second.
    collector->snapshot();
    EXPECT_EQ(get_metrics(*collector, 1).count("read"), 0u);
    const auto map = get_metrics_map(*collector, 1);
    // The whole map is compared, so a key for the uncalled "read" would fail the test as well.
    const std::map<std::string, uint64_t> expected = {
        {"write_bandwidth", 10}, {"write_bytes", 10}, {"write_cnt", 1}, {"write_latency", 7}, {"write_qps", 1}};
    EXPECT_EQ(map, expected);
}

TEST_F(MetricsTest, ZeroSecondsAndNoSnapshotGiveNothing) {
    MetricsNode read("read", MetricsType::io, collector);
    // The report stays invisible until the first snapshot, even to a query of 60 seconds. After
    // that snapshot it is the window of zero seconds that holds nothing.
    read.report(1, 1, 1);
    EXPECT_TRUE(get_metrics(*collector, 60).empty());
    EXPECT_EQ(get_metrics_string(*collector, 60), "");
    collector->snapshot();
    EXPECT_TRUE(get_metrics(*collector, 0).empty());
    EXPECT_EQ(get_metrics_string(*collector, 0), "");
    EXPECT_TRUE(get_metrics_map(*collector, 0).empty());
}

TEST_F(MetricsTest, TextTableHasTwoBlocks) {
    set_enabled_metrics("all");
    MetricsNode read("read", MetricsType::io, collector);
    MetricsNode lookup("lookup", MetricsType::fs, collector);
    MetricsNode head("zel_head_object", MetricsType::zel, collector);
    read.report(30, 9999, 3);
    lookup.report(5, 0, 1);
    head.report(123456, 0, 2);
    collector->snapshot();
    collector->snapshot();

    // The io and fs names share the first block, and the zel names follow after an empty line.
    // Names that moved no bytes have no bandwidth column. Latencies are averages: 30 / 3 = 10 and
    // 123456 / 2 = 61728.
    const std::string expected = "Metrics: \n" + padded("lookup", 35) + padded("lat: 5 us", 15) +
                                 padded("qps: 1 ", 15) + "\n" + padded("read", 35) + padded("lat: 10 us", 15) +
                                 padded("qps: 3 ", 15) + padded("bw: 9999 B/s", 15) + "\n" + "\n" +
                                 padded("zel_head_object", 35) + padded("lat: 61728 us", 15) + padded("qps: 2 ", 15) +
                                 "\n";
    EXPECT_EQ(get_metrics_string(*collector, 1), expected);
}

TEST_F(MetricsTest, BandwidthUnits) {
    // A unit is kept up to 9999 and the next one starts at 10000, in steps of 1000. The division
    // drops the rest, so 12345678 shows as 12 MB/s. GB is the last unit, and large values just
    // grow longer.
    const std::pair<uint64_t, std::string> cases[] = {
        {9999, "bw: 9999 B/s"},       {10000, "bw: 10 KB/s"},       {9999999, "bw: 9999 KB/s"},
        {10000000, "bw: 10 MB/s"},    {12345678, "bw: 12 MB/s"},    {9999999999, "bw: 9999 MB/s"},
        {10000000000, "bw: 10 GB/s"}, {98765432100, "bw: 98 GB/s"}, {UINT64_MAX / 2, "bw: 9223372036 GB/s"},
    };
    for (const auto& [bytes, text] : cases) {
        // A new collector for each case keeps the bytes of earlier cases out of the window.
        auto c = std::make_shared<MetricsCollector>(false);
        MetricsNode read("read", MetricsType::io, c);
        read.report(0, bytes, 1);
        c->snapshot();
        c->snapshot();  // two snapshots: one second
        const std::string table = get_metrics_string(*c, 1);
        // The newline pins the text to the last column. The longest case has 19 characters, so
        // padding to 15 leaves it as it is.
        EXPECT_NE(table.find(padded(text, 15) + "\n"), std::string::npos) << bytes << ": " << table;
    }
}

// Rates divide by the time covered, not by the time asked for: 10 calls over 5 s are 2 per second,
// although 3600 s were requested. The last query asks for 2^63 seconds, which would become 0
// snapshots if doubled in 64 bits.
TEST_F(MetricsTest, QueryCoversTwoSnapshotsPerSecond) {
    MetricsNode read("read", MetricsType::io, collector);
    report_and_snapshot(read, 10, {10, 100, 1});
    // Right after start a long query takes what there is: 10 snapshots, 5 s.
    MetricsResult r = get_metrics(*collector, 3600).at("read");
    EXPECT_EQ(r.count, 10u);
    EXPECT_EQ(r.qps, 2u);
    EXPECT_EQ(r.bandwidth, 200u);

    // 150 s after start, 60 s are the last 120 snapshots.
    report_and_snapshot(read, 290, {10, 100, 1});
    r = get_metrics(*collector, 60).at("read");
    // 60 s are 120 snapshots of one call and 100 bytes each, so 12000 bytes / 60 s = 200 per
    // second.
    EXPECT_EQ(r.count, 120u);
    EXPECT_EQ(r.qps, 2u);
    EXPECT_EQ(r.bytes, 12000u);
    EXPECT_EQ(r.bandwidth, 200u);
    EXPECT_EQ(r.avg_latency_us, 10u);
    // No count of seconds wraps into a short window.
    EXPECT_EQ(get_metrics(*collector, UINT64_MAX / 2 + 1).at("read").count, 300u);
}

TEST_F(MetricsTest, RingKeepsTheLastTenMinutes) {
    MetricsNode read("read", MetricsType::io, collector);
    // Snapshot i counts i + 1 calls.
    const int total = MetricsCollector::kMaxHistorySize + 7;
    for (int i = 0; i < total; ++i) {
        read.report(0, 0, i + 1);
        collector->snapshot();
    }
    // Sum of the whole numbers from one bound to the other, both included. As each snapshot has a
    // count of its own, the sum shows which snapshots a query covered.
    auto sum = [](uint64_t from, uint64_t to) { return (from + to) * (to - from + 1) / 2; };
    MetricsMap out;
    EXPECT_EQ(collector->get_history_and_elapsed_sec(3600, out), 600.0);
    EXPECT_EQ(out.at("read").count, sum(8, total));
    // Five seconds before the ring position reach back over the vector's end.
    out.clear();
    EXPECT_EQ(collector->get_history_and_elapsed_sec(5, out), 5.0);
    // Five seconds are ten snapshots, with the counts total - 9 to total.
    EXPECT_EQ(out.at("read").count, sum(total - 9, total));
    EXPECT_EQ(get_metrics(*collector, 600).at("read").qps, sum(8, total) / 600);
}

TEST_F(MetricsTest, ThreadsOfOneNameSumAndAnEndedThreadDoesNotWrap) {
    MetricsNode mine("read", MetricsType::io, collector);
    mine.report(10, 0, 3);
    std::thread([this] {
        // This node is destroyed when the lambda returns, before any snapshot has seen its report,
        // so the count below stays at 3.
        MetricsNode theirs("read", MetricsType::io, collector);
        theirs.report(50, 1000, 1);
    }).join();
    // The thread's node went with it, and its counts with the node.
    collector->snapshot();
    EXPECT_EQ(get_metrics(*collector, 1).at("read").count, 3u);

    // Held by pointer so that the node can be destroyed between two snapshots.
    auto theirs = std::make_unique<MetricsNode>("read", MetricsType::io, collector);
    theirs->report(50, 1000, 1);
    collector->snapshot();  // totals: 60 us, 1000 bytes, 4 calls
    EXPECT_EQ(get_metrics(*collector, 1).at("read").count, 4u);
    // The next totals are 20 us, 0 bytes and 5 calls after 60 us, 1000 bytes and 4 calls.
    // Subtracting field by field would wrap the unsigned latency and bytes, though the count alone
    // looks normal.
    theirs.reset();  // latency and bytes fall while the calls rise
    mine.report(10, 0, 2);
    collector->snapshot();  // totals 20 us, 0 bytes, 5 calls: taken whole
    mine.report(10, 0, 1);
    collector->snapshot();  // a plain difference again

    MetricsMap out;
    collector->get_history_and_elapsed_sec(1, out);
    // The last two snapshots are (20, 0, 5), taken whole, and (10, 0, 1), the plain difference,
    // which add up to (30, 0, 6).
    EXPECT_EQ(out.at("read"), (MetricsVal{30, 0, 6}));
}

TEST_F(MetricsTest, LatencyHelperReportsOneTimedCall) {
    MetricsNode pread("pread", MetricsType::internal, collector);
    set_enabled_metrics("internal");
    {
        // The helper reports when it goes out of scope, so the inner block has to end before the
        // snapshot is taken.
        MetricsLatencyHelper timed(&pread);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    collector->snapshot();
    const MetricsResult r = get_metrics(*collector, 1).at("pread");
    EXPECT_EQ(r.count, 1u);
    // Sleeping takes at least the time asked for but may take longer, so there is no upper bound.
    EXPECT_GE(r.avg_latency_us, 2000u);
}

// Threads that count into nodes of their own would slow each other down if the counters shared a
// cache line. Starting at a multiple of 64 keeps two nodes from beginning in the same one.
TEST_F(MetricsTest, CountersOfEachNodeHaveACacheLineOfTheirOwn) {
    MetricsNode a("read", MetricsType::io, collector);
    MetricsNode b("read", MetricsType::io, collector);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.counters()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.counters()) % 64, 0u);
}

TEST(MetricsNodeDeathTest, UnknownTypeIsAProgrammingError) {
    auto collector = std::make_shared<MetricsCollector>(false);
    // The mask has four type bits, 0 to 3, so 4 is the first value without a type.
    EXPECT_DEATH(MetricsNode("odd", static_cast<MetricsType>(4), collector), "");
}

TEST(MetricsCollectorThread, TheProcessCollectorSnapshotsOnItsOwn) {
    // Built without a collector argument, the node belongs to the collector of the process, which
    // takes its snapshots unprompted. The loop below therefore waits for one instead of calling
    // snapshot().
    static thread_local MetricsNode write("write", MetricsType::io);
    write.report(3, 512, 1);
    MetricsResults r;
    while ((r = get_metrics(60)).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(r.count("write"), 1u);
    EXPECT_EQ(r.at("write").bytes, 512u);
    EXPECT_NE(get_metrics_string(60).find("write"), std::string::npos);
}

}  // namespace
}  // namespace ZelFileSystem::Metric
