/*
 * Verifies the CRC-32C and CRC-64 routines against known values, against each other and against
 * the xz program. The tables of implementations carry a flag saying whether this processor can run
 * each one, and the shared loop calls only those that it can. The table-free software versions act
 * as the reference for random data, while the known values and xz anchor the reference itself.
 * Further tests cover continuing a checksum from an earlier result, joining two checksums, and the
 * choice of implementation from processor features.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "keltan/common/checksum/crc32c.h"
#include "keltan/common/checksum/crc64ecma.h"
#include "keltan/common/checksum/crc_dispatch.h"
#include "tests/support/outside_program.h"

namespace {

using keltan::crc::CpuFeatures;

// One row of a table: the name labels skips and failures, and `available` must be checked before
// fn is called, since an unsupported instruction would kill the process.
template <typename Fn>
struct Impl {
    const char* name;
    Fn fn;
    bool available;
};

// Detection runs once, on first use, and later calls share the result.
const CpuFeatures& cpu() {
    static const CpuFeatures features = keltan::crc::detect_cpu_features();
    return features;
}

std::vector<Impl<crc32c_fn>> crc32c_impls() {
    // The carry-less multiply variants also need SSE4.2, so clmul is true only when both features
    // are present.
    bool sse42 = cpu().sse42, clmul = sse42 && cpu().pclmulqdq;
    return {{"crc32c_sw", crc32c_sw, true},
            {"crc32c_hw_simple", crc32c_hw_simple, sse42},
            {"crc32c_hw_portable", crc32c_hw_portable, clmul},
            {"crc32c_hw", crc32c_hw, clmul},
            {"crc32c_auto", crc32c_auto, true}};
}

std::vector<Impl<crc64ecma_fn>> crc64_impls() {
    const auto& c = cpu();
    // All four features are required together; a processor with three of them skips the AVX-512
    // row.
    bool avx512 = c.avx512f && c.avx512dq && c.avx512vl && c.vpclmulqdq;
    return {{"crc64ecma_sw", crc64ecma_sw, true},
            {"crc64ecma_hw_sse128", crc64ecma_hw_sse128, c.pclmulqdq},
            {"crc64ecma_hw_avx512", crc64ecma_hw_avx512, avx512},
            {"crc64ecma_hw", crc64ecma_hw, true},
            {"crc64ecma_auto", crc64ecma_auto, true}};
}

// Runs `check` for each implementation the processor can run and notes the
// ones it cannot.
template <typename Fn, typename Check>
void for_each_impl(const std::vector<Impl<Fn>>& impls, Check check) {
    for (const auto& impl : impls) {
        if (!impl.available) {
            std::printf("  skipped %s: not supported by this processor\n", impl.name);
            continue;
        }
        // Adds the implementation's name to a failure reported inside `check`, which sees only a
        // function pointer.
        SCOPED_TRACE(impl.name);
        check(impl.fn);
    }
}

// A fixed seed yields the same bytes on each run, so a failure can be reproduced.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

TEST(CrcTest, Crc64CheckValues) {
    for_each_impl(crc64_impls(), [](crc64ecma_fn fn) {
        EXPECT_EQ(fn("123456789", 9, 0), 0x995DC9BBDF1939FAull);
        EXPECT_EQ(fn("abc", 3, 0), 0x2CD8094A1A277627ull);
        EXPECT_EQ(fn("", 0, 0), 0u);
        // With a length of zero the seed comes back unchanged, whatever the pointer.
        EXPECT_EQ(fn("abc", 0, 0x1234), 0x1234u);
    });
    // A null pointer also returns the seed, even when the length is not zero.
    EXPECT_EQ(crc64ecma_hw_sse128(nullptr, 5, 77), 77u);
    // Index 2 is the AVX-512 row of crc64_impls(), so this depends on the order of that table.
    if (crc64_impls()[2].available) {
        EXPECT_EQ(crc64ecma_hw_avx512(nullptr, 500, 77), 77u);
    }
}

TEST(CrcTest, Crc32cCheckValues) {
    for_each_impl(crc32c_impls(), [](crc32c_fn fn) {
        // The result is the raw register, without the closing inversion: inverting 0x1CF96D7C
        // gives 0xE3069283, the usual CRC-32C check value. The caller also supplies the all-ones
        // start.
        EXPECT_EQ(fn("123456789", 9, 0xFFFFFFFF), 0x1CF96D7Cu);
        EXPECT_EQ(fn("abc", 0, 0xabcd), 0xabcdu);
    });
}

// Every implementation against the portable one over lengths that hit each
// block size and its neighbours, at every misalignment of the start.
TEST(CrcTest, ImplementationsAgreeAcrossLengthsAndOffsets) {
    const size_t lengths[] = {0,    1,    7,    8,    9,    15,   16,   17,   31,       63,
                              64,   65,   127,  128,  129,  191,  192,  255,  256,      257,
                              383,  384,  511,  512,  513,  767,  768,  1023, 1024,     1535,
                              1536, 1537, 2047, 3072, 3079, 4096, 4111, 8191, 65536 + 5};
    // The longest read is 65541 bytes from offset 7, ending at 65548, which the 64 spare bytes
    // cover.
    auto data = random_bytes(65536 + 64, 1);
    std::mt19937_64 rng(2);
    for (size_t len : lengths)
        for (size_t offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE("length " + std::to_string(len) + " offset " + std::to_string(offset));
            const uint8_t* p = data.data() + offset;
            // Random seeds make sure that the starting value is mixed in correctly and not just
            // the usual 0 or all ones.
            uint64_t seed64 = rng();
            uint32_t seed32 = static_cast<uint32_t>(rng());
            uint64_t want64 = crc64ecma_sw(p, len, seed64);
            uint32_t want32 = crc32c_sw(p, len, seed32);
            for_each_impl(crc64_impls(), [&](crc64ecma_fn fn) { EXPECT_EQ(fn(p, len, seed64), want64); });
            for_each_impl(crc32c_impls(), [&](crc32c_fn fn) { EXPECT_EQ(fn(p, len, seed32), want32); });
        }
}

TEST(CrcTest, ChainingSeedsAndCombining) {
    auto data = random_bytes(3000, 3);
    const uint64_t whole64 = crc64ecma_sw(data.data(), data.size(), 0);
    const uint32_t whole32 = crc32c_sw(data.data(), data.size(), 0xFFFFFFFF);
    // The cuts at 0 and 3000 leave one side empty, so continuing and joining must also work with
    // no bytes on either side.
    for (size_t cut :
         {size_t(0), size_t(1), size_t(9), size_t(300), size_t(1537), size_t(2999), size_t(3000)}) {
        SCOPED_TRACE(cut);
        const uint8_t* b = data.data() + cut;
        size_t len_b = data.size() - cut;
        // The checksum of the first part is the seed for the second, which must equal one pass
        // over the whole.
        for_each_impl(crc64_impls(),
                      [&](crc64ecma_fn fn) { EXPECT_EQ(fn(b, len_b, fn(data.data(), cut, 0)), whole64); });
        for_each_impl(crc32c_impls(), [&](crc32c_fn fn) {
            EXPECT_EQ(fn(b, len_b, fn(data.data(), cut, 0xFFFFFFFF)), whole32);
        });
        EXPECT_EQ(crc64ecma_combine(crc64ecma_sw(data.data(), cut, 0), crc64ecma_sw(b, len_b, 0), len_b),
                  whole64);
        // Only the first part starts from all ones. The second starts from 0, because the joining
        // step carries the first part's state over len_b bytes and would otherwise count the
        // initial value twice.
        EXPECT_EQ(crc32c_combine(crc32c_sw(data.data(), cut, 0xFFFFFFFF), crc32c_sw(b, len_b, 0), len_b),
                  whole32);
    }
}

TEST(CrcTest, DispatchFollowsProcessorFeatures) {
    CpuFeatures none;
    EXPECT_EQ(keltan::crc::choose_crc32c(none), crc32c_sw);
    EXPECT_EQ(keltan::crc::choose_crc64ecma(none), crc64ecma_sw);

    // Features not named in the initializer keep their defaults, so each set differs from the one
    // before only in what the test is about.
    CpuFeatures sse42{.sse = true, .sse42 = true};
    EXPECT_EQ(keltan::crc::choose_crc32c(sse42), crc32c_hw_simple);
    // SSE4.2 speeds up CRC-32C alone; the CRC-64 choice stays in software until pclmulqdq is
    // present.
    EXPECT_EQ(keltan::crc::choose_crc64ecma(sse42), crc64ecma_sw);

    CpuFeatures clmul{.sse = true, .sse42 = true, .pclmulqdq = true};
    EXPECT_EQ(keltan::crc::choose_crc32c(clmul), crc32c_hw);
    EXPECT_EQ(keltan::crc::choose_crc64ecma(clmul), crc64ecma_hw_sse128);

    CpuFeatures partial_avx512 = clmul;
    // avx512vl is still unset here, so the choice must fall back to the 128-bit version.
    partial_avx512.avx512f = partial_avx512.avx512dq = partial_avx512.vpclmulqdq = true;
    EXPECT_EQ(keltan::crc::choose_crc64ecma(partial_avx512), crc64ecma_hw_sse128);
    CpuFeatures avx512 = partial_avx512;
    avx512.avx512vl = true;
    EXPECT_EQ(keltan::crc::choose_crc64ecma(avx512), crc64ecma_hw_avx512);

    // Start-up applied the same choice to this processor.
    EXPECT_EQ(crc32c_auto, keltan::crc::choose_crc32c(cpu()));
    // Both pointers must already be set by the time the tests run.
    EXPECT_EQ(crc64ecma_auto, keltan::crc::choose_crc64ecma(cpu()));
}

// xz records the CRC-64 of the uncompressed data; it is an independent
// implementation of the same check.
TEST(CrcTest, Crc64MatchesXz) {
    // A machine without xz fails this test instead of skipping it.
    ASSERT_TRUE(zelfs::testing::program_installed("xz"));
    // The process id keeps runs that happen at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("crc_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto data = random_bytes(100000, 4);
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before xz reads it.
        std::ofstream(dir / "data", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), data.size());
    }
    // The steps are chained with &&, so a failure leaves no listing and the final search fails.
    std::string cmd = "cd " + dir.string() + " && xz --check=crc64 -k data && xz -lvv --robot data.xz";
    std::string out;
    if (FILE* pipe = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, pipe)) out += buf;
        pclose(pipe);
    }
    // Cleaning up before the check means that a mismatch leaves nothing behind.
    std::filesystem::remove_all(dir);
    // Sixteen hex digits and the terminator.
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx",
             static_cast<unsigned long long>(crc64ecma_auto(data.data(), data.size(), 0)));
    EXPECT_NE(out.find(std::string("\tCRC64\t") + hex), std::string::npos) << out;
}

}  // namespace
