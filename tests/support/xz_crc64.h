/*
 * Checks a caller's CRC-64 through files: the bytes go into a temporary directory, xz compresses
 * them, and its machine-readable listing is searched for the expected value. A missing program, a
 * failed command and a different value each give a failure with its own message.
 */
#pragma once
// An outside oracle for the service's whole-object CRC-64: xz compresses the
// same bytes with --check=crc64 and prints the check value it recorded.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/keltan/fs/temp_dir.h"
#include "tests/support/outside_program.h"

namespace zelfs::testing {

inline ::testing::AssertionResult xz_agrees_on_crc64(const std::string& bytes, uint64_t crc) {
    if (auto installed = program_installed("xz"); !installed) return installed;
    TempDir dir;
    std::ofstream(dir / "bytes", std::ios::binary) << bytes;
    // One thread keeps the data in one block, so the recorded check covers all the bytes.
    const std::string cmd = "xz -0 -T1 --check=crc64 -c '" + (dir / "bytes") + "' > '" + (dir / "bytes.xz") +
                            "' && xz --robot -lvv '" + (dir / "bytes.xz") + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return ::testing::AssertionFailure() << "cannot run xz";
    std::string out;
    char buf[4096];
    for (size_t got; (got = ::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, got);
    if (::pclose(p) != 0) return ::testing::AssertionFailure() << "xz failed:\n" << out;
    // Sixteen digits and the terminator; zero padding turns 0x1a into 000000000000001a, the
    // full-width form searched for.
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(crc));
    if (out.find(std::string("\tCRC64\t") + hex + "\t") == std::string::npos) {
        return ::testing::AssertionFailure() << "xz records another CRC-64 than " << hex << ":\n" << out;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zelfs::testing
