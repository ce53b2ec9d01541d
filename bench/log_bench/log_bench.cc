// Cost of a log statement, the runtime's and the program's: one that its level
// filters out, and one line of two integers and a string, formatted only or
// written to a file, against spdlog.

// spdlog compiles DEBUG statements away unless told otherwise.
#define SPDLOG_ACTIVE_LEVEL SPDLOG_LEVEL_DEBUG

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <string>

#include "keltan/common/alog.h"
#include "keltan/common/alog_output_file.h"
#include "src/common/zelfs_log.h"

namespace {

// Enough lines for a stable figure without filling the disk.
constexpr int64_t kFileLines = 1'000'000;
const std::string kPeer = "bucket-7.zel.example";

std::string temp_log_path(const char* name) {
    return "/tmp/log_bench_" + std::to_string(getpid()) + "_" + name;
}

// Runs a DEBUG statement through default_logger, pointed at `output` with `level`.
void run_keltan(benchmark::State& state, ILogOutput* output, unsigned level) {
    const Logger saved = default_logger;
    default_logger = {output, level};
    int64_t i = 0;
    for (auto _ : state) {
        LOG_DEBUG("request ` of ` for ", i, i + 1, kPeer);
        benchmark::DoNotOptimize(++i);
    }
    default_logger = saved;
}

void BM_LogDisabled_keltan(benchmark::State& state) {
    run_keltan(state, log_output_null, ALOG_INFO);
}
BENCHMARK(BM_LogDisabled_keltan);

void BM_LogLineToFile_keltan(benchmark::State& state) {
    const std::string path = temp_log_path("keltan.log");
    ILogOutput* file = new_log_output_file(path.c_str(), 1ull << 40, 2, UINT64_MAX, false);
    run_keltan(state, file, ALOG_DEBUG);
    file->destruct();
    unlink(path.c_str());
}
BENCHMARK(BM_LogLineToFile_keltan)->Iterations(kFileLines);

// The program's statement, with its own prologue, through zelfs_logger.
void run_zelfs(benchmark::State& state, ILogOutput* output, unsigned level) {
    const Logger saved = zelfs_logger;
    Logger* const saved_ptr = zelfs_logger_ptr;
    zelfs_logger = {output, level};
    zelfs_logger_ptr = &zelfs_logger;
    int64_t i = 0;
    for (auto _ : state) {
        ZLOG_DEBUG("request ` of ` for ", i, i + 1, kPeer);
        benchmark::DoNotOptimize(++i);
    }
    zelfs_logger_ptr = saved_ptr;
    zelfs_logger = saved;
}

void BM_ZelfsLogDisabled_keltan(benchmark::State& state) {
    run_zelfs(state, log_output_null, ALOG_INFO);
}
BENCHMARK(BM_ZelfsLogDisabled_keltan);

// To the program's own file output, as set_zelfs_log_setting opens it.
void BM_ZelfsLogLineToFile_keltan(benchmark::State& state) {
    const std::string path = temp_log_path("zelfs.log");
    const Logger saved = zelfs_logger;
    Logger* const saved_ptr = zelfs_logger_ptr;
    if (set_zelfs_log_setting(path.c_str(), 1ull << 40, 2, UINT64_MAX, ALOG_DEBUG) < 0) {
        state.SkipWithError("cannot open the log file");
        return;
    }
    run_zelfs(state, zelfs_logger.output, ALOG_DEBUG);
    zelfs_log_output_file.close_file();
    zelfs_logger_ptr = saved_ptr;
    zelfs_logger = saved;
    unlink(path.c_str());
}
BENCHMARK(BM_ZelfsLogLineToFile_keltan)->Iterations(kFileLines);

// Formatting alone: the same statement to an output that drops the line.
void BM_LogLineToNull_keltan(benchmark::State& state) {
    run_keltan(state, log_output_null, ALOG_DEBUG);
}
BENCHMARK(BM_LogLineToNull_keltan);

// spdlog with the same line layout over `sink`.
void run_spdlog(benchmark::State& state, spdlog::sink_ptr sink, bool flush_each_line) {
    spdlog::logger logger("bench", std::move(sink));
    logger.set_pattern("%Y/%m/%d %H:%M:%S.%f|%-5l|th=%t|%s:%#|%!:%v");
    logger.set_level(spdlog::level::debug);
    if (flush_each_line) logger.flush_on(spdlog::level::debug);
    int64_t i = 0;
    for (auto _ : state) {
        SPDLOG_LOGGER_DEBUG(&logger, "request {} of {} for {}", i, i + 1, kPeer);
        ++i;
    }
    logger.flush();
}

void run_spdlog_file(benchmark::State& state, bool flush_each_line) {
    const std::string path = temp_log_path("spdlog.log");
    run_spdlog(state, std::make_shared<spdlog::sinks::basic_file_sink_st>(path, true), flush_each_line);
    unlink(path.c_str());
}

// spdlog as configured by default: stdio buffers the lines.
void BM_LogLineToFile_spdlog(benchmark::State& state) {
    run_spdlog_file(state, false);
}
BENCHMARK(BM_LogLineToFile_spdlog)->Iterations(kFileLines);

// Every line reaches the file at once, as with one write per line.
void BM_LogLineToFile_spdlog_flush_each_line(benchmark::State& state) {
    run_spdlog_file(state, true);
}
BENCHMARK(BM_LogLineToFile_spdlog_flush_each_line)->Iterations(kFileLines);

void BM_LogLineToNull_spdlog(benchmark::State& state) {
    run_spdlog(state, std::make_shared<spdlog::sinks::null_sink_st>(), false);
}
BENCHMARK(BM_LogLineToNull_spdlog);

}  // namespace
