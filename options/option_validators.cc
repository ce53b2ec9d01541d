/*
 * Decides whether a mount option's value is acceptable and words the reason when it is not. Each
 * validator tests the value alone, never the flag's name, and on failure goes through refuse,
 * which stores the reason in a string of the calling thread and returns false. The caller collects
 * it with take_refusal_reason, on the same thread and before the next refusal, which would
 * overwrite it. Acceptance leaves a stored reason as it was.
 */
#include "options/option_validators.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/common/utils.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;
constexpr const char* kByteCountForm = "must be a byte count: digits and an optional unit K, M, G, T or P";

// Why this thread's last refusal happened; the flag library only reports
// that a value was refused.
thread_local std::string refusal_reason;

bool refuse(std::string reason) {
    refusal_reason = std::move(reason);
    return false;
}

bool accept_if(bool accepted, const char* reason) {
    return accepted || refuse(reason);
}

// Both bounds are inclusive. The value and the bounds share T, so callers with an unsigned value
// name the type, since plain literals are int and deduction would fail.
template <class T>
bool in_range(T value, T lo, T hi) {
    return (lo <= value && value <= hi) ||
           refuse("must be from " + std::to_string(lo) + " to " + std::to_string(hi));
}

// A byte size as its reader knows it: in whole GiB or MiB when it is one.
std::string size_text(uint64_t bytes) {
    // Zero is kept out because it divides evenly and would read "0 GiB". GiB goes before MiB
    // because every whole GiB is a whole MiB too: 5368709120 becomes "5 GiB", not "5120 MiB".
    if (bytes != 0 && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
    if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes);
}

// A byte size that parses and lies in [lo, hi].
bool bytes_in_range(const std::string& value, uint64_t lo, uint64_t hi) {
    std::optional<uint64_t> bytes = parse_bytes_string(value);
    if (!bytes) return refuse(kByteCountForm);
    if (lo <= *bytes && *bytes <= hi) return true;
    // UINT64_MAX stands for no upper limit, so the message names the lower bound alone, such as
    // "must be at least 64 MiB".
    if (hi == UINT64_MAX) return refuse("must be at least " + size_text(lo));
    return refuse("must be from " + size_text(lo) + " to " + size_text(hi));
}

bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}

}  // namespace

std::string take_refusal_reason() {
    // Leaves the string empty, so that a refusal that did not come from a validator here is not
    // explained by an old reason.
    return std::exchange(refusal_reason, {});
}

bool validate_nonempty_string(const char*, const std::string& value) {
    return accept_if(!value.empty(), "must not be empty");
}

bool validate_bytes_string(const char*, const std::string& value) {
    return accept_if(parse_bytes_string(value).has_value(), kByteCountForm);
}

bool validate_total_rw_mem_ratio(const char*, double value) {
    // NaN fails both comparisons and is refused too.
    return accept_if(value > 0 && value < 1, "must lie between 0 and 1, both excluded");
}

bool validate_gid_uid(const char*, uint64_t value) {
    // ZelFsOptions keeps ids in 32 bits, where 4294967296 would wrap to 0, the id of root.
    return in_range<uint64_t>(value, 0, UINT32_MAX);
}

bool validate_mode(const char*, const std::string& value) {
    // The length test comes first so that the indexes stay inside the string. The leading 0 rules
    // out setuid, setgid and sticky bits: "1755" is refused, and so is "755".
    return accept_if(value.size() == 4 && value[0] == '0' && is_octal_digit(value[1]) &&
                         is_octal_digit(value[2]) && is_octal_digit(value[3]),
                     "must be \"0\" and three octal digits, like 0755");
}

bool validate_fuse_threads(const char*, int32_t value) {
    return in_range(value, 1, 1024);
}

bool validate_seq_read_detect_count(const char*, int32_t value) {
    return in_range(value, 0, 64);
}

// Only an absolute command without shell variables: the command is split by
// word expansion, so "$" would let the environment change what runs.
bool validate_credential_process(const char*, const std::string& value) {
    // Empty, the default, passes before value[0] is looked at.
    return accept_if(value.empty() || (value[0] == '/' && value.find('$') == std::string::npos),
                     "must be an absolute command, starting with \"/\", without \"$\"");
}

bool validate_credential_refresh_interval(const char*, uint64_t value) {
    return in_range<uint64_t>(value, 0, 86400);
}

bool validate_fuse_attr_timeout(const char*, int64_t value) {
    return accept_if(value >= -1, "must be -1 or more");
}

bool validate_kernel_readdir_cache_timeout(const char*, int64_t value) {
    return accept_if(value >= 0, "must be 0 or more");
}

bool validate_cache_type(const char*, const std::string& value) {
    return accept_if(value == "standard", "must be standard");
}

bool validate_disk_data_cache_size(const char*, const std::string& value) {
    std::optional<uint64_t> bytes = parse_bytes_string(value);
    if (!bytes) return refuse(kByteCountForm);
    // 0 is a multiple of every size, so the default passes; 1610612736, which is 1.5 GiB, does
    // not.
    return accept_if(*bytes % kGiB == 0, "must be a whole number of GiB");
}

bool validate_disk_data_cache_io_engine(const char*, const std::string& value) {
    return accept_if(value == "libaio" || value == "psync", "must be libaio or psync");
}

bool validate_libaio_vcpu_count(const char*, int32_t value) {
    return in_range(value, 1, 64);
}

bool validate_disk_available_space(const char*, const std::string& value) {
    return bytes_in_range(value, 1, UINT64_MAX);
}

bool validate_upload_buffer_size(const char*, const std::string& value) {
    // The lower bound also keeps zero out of the divisions by upload_buffer_size in
    // apply_mem_limit's planners.
    return bytes_in_range(value, kMiB, 5 * kGiB);
}

bool validate_upload_concurrency(const char*, int32_t value) {
    return in_range(value, 1, 1024);
}

bool validate_prefetch_concurrency(const char*, int32_t value) {
    // 0 passes here, but apply_mem_limit refuses it when a memory data cache is set.
    return in_range(value, 0, 4096);
}

bool validate_prefetch_concurrency_per_file(const char*, int32_t value) {
    return in_range(value, 1, 4096);
}

bool validate_prefetch_chunk_size(const char*, const std::string& value) {
    return bytes_in_range(value, kMiB, 128 * kMiB);
}

bool validate_prefetch_chunks(const char*, int32_t value) {
    return accept_if(value >= -1, "must be -1 or more");
}

bool validate_min_reserved_buffer_size_per_file(const char*, uint64_t value) {
    return accept_if(value == 0 || value == kMiB, "must be 0 or 1048576");
}

bool validate_appendable_object_autoswitch_threshold(const char*, uint64_t value) {
    return in_range<uint64_t>(value, 0, 5 * kGiB);
}

bool validate_random_write_chunk_size(const char*, const std::string& value) {
    return bytes_in_range(value, kMiB, 256 * kMiB);
}

// Up to the largest multipart object: 10000 parts of 5 GiB.
bool validate_random_write_max_file_size(const char*, const std::string& value) {
    // 10000 * 5 is an int, 50000; the product with kGiB is 64-bit and comes to 53687091200000,
    // worded as "50000 GiB".
    return bytes_in_range(value, kMiB, 10000 * 5 * kGiB);
}

bool validate_temp_dir_free_bytes(const char*, const std::string& value) {
    return bytes_in_range(value, 64 * kMiB, UINT64_MAX);
}

bool validate_temp_dir_free_percent(const char*, uint32_t value) {
    return in_range<uint32_t>(value, 0, 99);
}

bool validate_zel_vcpu_count(const char*, uint64_t value) {
    return in_range<uint64_t>(value, 1, 128);
}

bool validate_max_list_ret_count(const char*, int32_t value) {
    return in_range(value, 100, 1000);
}

bool validate_zel_request_timeout_ms(const char*, uint64_t value) {
    return in_range<uint64_t>(value, 1000, 900000);
}

// The piece is named by its place, not shown: a value with a comma in it,
// such as a token, would be cut into pieces that are secrets themselves.
bool validate_zel_hdfs_client_options(const char*, const std::string& value) {
    size_t place = 0;
    for (std::string_view piece : split_string(value, ",")) {
        // Counted before empty pieces are skipped, so an empty piece still takes up a place in the
        // number reported.
        ++place;
        if (piece.empty()) continue;
        // The first "=" ends the key, so "k=" and "k=a=b" pass while "k" and "=v" do not.
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return refuse("piece " + std::to_string(place) +
                          " is not key=value (pieces are separated by commas)");
    }
    return true;
}

bool validate_rename_dir_concurrency(const char*, int32_t value) {
    return in_range(value, 1, 1024);
}

bool validate_http_server_port(const char*, int32_t value) {
    return in_range(value, 0, 65535);
}
