// A stand-alone driver for fuzz targets written against the libFuzzer entry
// point. It feeds the seed files of a corpus folder, then random mutations of
// them, for a fixed time. Coverage guidance is libFuzzer's job; this driver
// keeps every target running in the ordinary and sanitizer builds.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> load_corpus(const char* dir) {
    std::vector<Bytes> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

void mutate(Bytes& b, std::mt19937_64& rng) {
    int rounds = 1 + rng() % 8;
    for (int i = 0; i < rounds; ++i) {
        switch (rng() % 5) {
            case 0:  // flip a byte
                if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
                break;
            case 1:  // insert a byte
                b.insert(b.begin() + (b.empty() ? 0 : rng() % (b.size() + 1)), static_cast<uint8_t>(rng()));
                break;
            case 2:  // erase a run
                if (!b.empty()) {
                    size_t at = rng() % b.size();
                    size_t n = 1 + rng() % std::min<size_t>(16, b.size() - at);
                    b.erase(b.begin() + at, b.begin() + at + n);
                }
                break;
            case 3:  // duplicate a run
                if (!b.empty() && b.size() < 1 << 16) {
                    size_t at = rng() % b.size();
                    size_t n = 1 + rng() % std::min<size_t>(64, b.size() - at);
                    Bytes run(b.begin() + at, b.begin() + at + n);
                    b.insert(b.begin() + rng() % (b.size() + 1), run.begin(), run.end());
                }
                break;
            default:  // truncate
                if (!b.empty()) b.resize(rng() % b.size());
                break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    std::vector<Bytes> seeds;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else {
            auto more = load_corpus(argv[i]);
            seeds.insert(seeds.end(), more.begin(), more.end());
        }
    }
    if (seeds.empty()) seeds.push_back({});
    for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    std::mt19937_64 rng(12345);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int k = 0; k < 64; ++k, ++runs) {
            Bytes input = seeds[rng() % seeds.size()];
            mutate(input, rng);
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
    }
    printf("fuzz driver: %llu inputs, no crash\n", static_cast<unsigned long long>(runs));
    return 0;
}
