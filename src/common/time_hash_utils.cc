/*
 * Turns a UTC timestamp into epoch seconds, a text into a fixed-length URL-safe key, and the
 * process's status file into its memory use.
 */
#include <farmhash.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "keltan/net/base64.h"
#include "src/common/utils.h"

namespace {

// "2024-05-07T11:04:05Z"
constexpr size_t kIso8601Len = 20;

void put_little_endian(uint64_t v, char* out) {
    // Shifting the bytes out makes the result the same on hosts of either byte order.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

time_t parse_iso8601_time(std::string_view text) {
    if (text.size() < kIso8601Len) return 0;
    // strptime() needs a terminated string, which a view does not promise.
    const std::string copy(text);
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    if (!strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return 0;
    // timegm() reads the fields as UTC, where mktime() would apply the local time zone.
    return timegm(&tm);
}

std::string cityhash128_base64url(std::string_view text) {
    const util::uint128_t h = util::Fingerprint128(text.data(), text.size());
    char bytes[16];
    put_little_endian(util::Uint128Low64(h), bytes);
    put_little_endian(util::Uint128High64(h), bytes + 8);
    std::string out;
    keltan::net::Base64Encode(std::string_view(bytes, sizeof(bytes)), out);
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    // The 16 bytes encode to 24 characters ending in "==", which leaves 22.
    return out;
}

long get_physical_memory_KiB() {
    FILE* f = fopen("/proc/self/status", "re");
    if (!f) return -1;
    char line[128];
    long kib = -1;
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, "VmRSS:", 6) != 0) continue;
        const char* digit = strpbrk(line, "0123456789");
        if (digit) kib = strtol(digit, nullptr, 10);
        break;
    }
    fclose(f);
    return kib;
}
