// Reading a flag file of 100k and 200k lines: the program's reader, whose
// time grows with the file (the 200k case takes about twice as long), against
// the flag library's own, whose search for the next line end starts over at
// every line.

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options/option_input.h"

namespace {

// Options, comments and blank lines, as a generated file would hold them.
std::string flag_file_of(int64_t lines) {
    const std::string path = "/tmp/flag_file_bench_" + std::to_string(getpid()) + "_" + std::to_string(lines);
    FILE* file = fopen(path.c_str(), "w");
    for (int64_t i = 0; i < lines; ++i) {
        switch (i % 4) {
            case 0:
                fprintf(file, "--attr_timeout=%lld\n", static_cast<long long>(i));
                break;
            case 1:
                fprintf(file, "# line %lld\n", static_cast<long long>(i));
                break;
            case 2:
                fprintf(file, "--zel_region=region-%lld\n", static_cast<long long>(i));
                break;
            default:
                fprintf(file, "\n");
                break;
        }
    }
    fclose(file);
    return path;
}

void BM_FlagFile_zelfs(benchmark::State& state) {
    const std::string path = flag_file_of(state.range(0));
    gflags::FlagSaver saver;
    for (auto _ : state) {
        std::vector<std::string> no_args;
        if (!parse_options(path, &no_args)) state.SkipWithError("the flag file was refused");
    }
    unlink(path.c_str());
}
BENCHMARK(BM_FlagFile_zelfs)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FlagFile_gflags(benchmark::State& state) {
    const std::string path = flag_file_of(state.range(0));
    gflags::FlagSaver saver;
    for (auto _ : state) benchmark::DoNotOptimize(gflags::SetCommandLineOption("flagfile", path.c_str()));
    unlink(path.c_str());
}
BENCHMARK(BM_FlagFile_gflags)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
