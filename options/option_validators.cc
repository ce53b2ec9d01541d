#include "options/option_validators.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "src/common/utils.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;

template <class T>
bool in_range(T value, T lo, T hi) {
    return lo <= value && value <= hi;
}

// A byte size that parses and lies in [lo, hi].
bool bytes_in_range(const std::string& value, uint64_t lo, uint64_t hi) {
    std::optional<uint64_t> bytes = parse_bytes_string(value);
    return bytes && in_range(*bytes, lo, hi);
}

bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}

}  // namespace

bool validate_nonempty_string(const char*, const std::string& value) {
    return !value.empty();
}

bool validate_bytes_string(const char*, const std::string& value) {
    return parse_bytes_string(value).has_value();
}

bool validate_total_rw_mem_ratio(const char*, double value) {
    return value > 0 && value < 1;
}

bool validate_gid_uid(const char*, uint64_t value) {
    return value <= UINT32_MAX;
}

bool validate_mode(const char*, const std::string& value) {
    return value.size() == 4 && value[0] == '0' && is_octal_digit(value[1]) && is_octal_digit(value[2]) &&
           is_octal_digit(value[3]);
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
    return value.empty() || (value[0] == '/' && value.find('$') == std::string::npos);
}

bool validate_credential_refresh_interval(const char*, uint64_t value) {
    return value <= 86400;
}

bool validate_fuse_attr_timeout(const char*, int64_t value) {
    return value >= -1;
}

bool validate_cache_type(const char*, const std::string& value) {
    return value == "standard";
}

bool validate_disk_data_cache_size(const char*, const std::string& value) {
    std::optional<uint64_t> bytes = parse_bytes_string(value);
    return bytes && *bytes % kGiB == 0;
}

bool validate_disk_data_cache_io_engine(const char*, const std::string& value) {
    return value == "libaio" || value == "psync";
}

bool validate_libaio_vcpu_count(const char*, int32_t value) {
    return in_range(value, 1, 64);
}

bool validate_disk_available_space(const char*, const std::string& value) {
    std::optional<uint64_t> bytes = parse_bytes_string(value);
    return bytes && *bytes != 0;
}

bool validate_upload_buffer_size(const char*, const std::string& value) {
    return bytes_in_range(value, kMiB, 5 * kGiB);
}

bool validate_upload_concurrency(const char*, int32_t value) {
    return in_range(value, 1, 1024);
}

bool validate_prefetch_concurrency(const char*, int32_t value) {
    return in_range(value, 0, 4096);
}

bool validate_prefetch_concurrency_per_file(const char*, int32_t value) {
    return in_range(value, 1, 4096);
}

bool validate_prefetch_chunk_size(const char*, const std::string& value) {
    return bytes_in_range(value, kMiB, 128 * kMiB);
}

bool validate_prefetch_chunks(const char*, int32_t value) {
    return value >= -1;
}

bool validate_min_reserved_buffer_size_per_file(const char*, uint64_t value) {
    return value == 0 || value == kMiB;
}

bool validate_appendable_object_autoswitch_threshold(const char*, uint64_t value) {
    return value <= 5 * kGiB;
}

bool validate_random_write_chunk_size(const char*, const std::string& value) {
    return bytes_in_range(value, kMiB, 256 * kMiB);
}

// Up to the largest multipart object: 10000 parts of 5 GiB.
bool validate_random_write_max_file_size(const char*, const std::string& value) {
    return bytes_in_range(value, kMiB, 10000 * 5 * kGiB);
}

bool validate_temp_dir_free_bytes(const char*, const std::string& value) {
    return bytes_in_range(value, 64 * kMiB, UINT64_MAX);
}

bool validate_temp_dir_free_percent(const char*, uint32_t value) {
    return value <= 99;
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

bool validate_zel_hdfs_client_options(const char* flag, const std::string& value) {
    for (std::string_view piece : split_string(value, ",")) {
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            fprintf(stderr, "invalid %s token: '%.*s', expected key=value format\n", flag,
                    static_cast<int>(piece.size()), piece.data());
            return false;
        }
    }
    return true;
}

bool validate_rename_dir_concurrency(const char*, int32_t value) {
    return in_range(value, 1, 1024);
}

bool validate_http_server_port(const char*, int32_t value) {
    return in_range(value, 0, 65535);
}
