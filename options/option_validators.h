#pragma once
// Checks of the mount options' values, attached to their flags so that the
// flag library runs them on every value parsed or set, defaults included.
// Each returns true to accept the value; a refusal leaves its reason for
// take_refusal_reason, since the flag library tells only that it refused.

#include <cstdint>
#include <string>

// Why the last value a validator on this thread refused was refused, worded
// to follow the option's name and value ("must be from 1 to 1024"); empty
// when none refused since the last call, which clears it.
std::string take_refusal_reason();

bool validate_nonempty_string(const char* flag, const std::string& value);
bool validate_bytes_string(const char* flag, const std::string& value);
bool validate_total_rw_mem_ratio(const char* flag, double value);
bool validate_gid_uid(const char* flag, uint64_t value);
bool validate_mode(const char* flag, const std::string& value);
bool validate_fuse_threads(const char* flag, int32_t value);
bool validate_seq_read_detect_count(const char* flag, int32_t value);
bool validate_credential_process(const char* flag, const std::string& value);
bool validate_credential_refresh_interval(const char* flag, uint64_t value);
bool validate_fuse_attr_timeout(const char* flag, int64_t value);
// A time-out cannot be negative; 0 turns the cache off.
bool validate_kernel_readdir_cache_timeout(const char* flag, int64_t value);
bool validate_cache_type(const char* flag, const std::string& value);
bool validate_disk_data_cache_size(const char* flag, const std::string& value);
bool validate_disk_data_cache_io_engine(const char* flag, const std::string& value);
bool validate_libaio_vcpu_count(const char* flag, int32_t value);
bool validate_disk_available_space(const char* flag, const std::string& value);
bool validate_upload_buffer_size(const char* flag, const std::string& value);
bool validate_upload_concurrency(const char* flag, int32_t value);
bool validate_prefetch_concurrency(const char* flag, int32_t value);
bool validate_prefetch_concurrency_per_file(const char* flag, int32_t value);
bool validate_prefetch_chunk_size(const char* flag, const std::string& value);
bool validate_prefetch_chunks(const char* flag, int32_t value);
bool validate_min_reserved_buffer_size_per_file(const char* flag, uint64_t value);
bool validate_appendable_object_autoswitch_threshold(const char* flag, uint64_t value);
bool validate_random_write_chunk_size(const char* flag, const std::string& value);
bool validate_random_write_max_file_size(const char* flag, const std::string& value);
bool validate_temp_dir_free_bytes(const char* flag, const std::string& value);
bool validate_temp_dir_free_percent(const char* flag, uint32_t value);
bool validate_zel_vcpu_count(const char* flag, uint64_t value);
bool validate_max_list_ret_count(const char* flag, int32_t value);
bool validate_zel_request_timeout_ms(const char* flag, uint64_t value);
// Comma-separated key=value pieces; empty pieces are skipped.
bool validate_zel_hdfs_client_options(const char* flag, const std::string& value);
bool validate_rename_dir_concurrency(const char* flag, int32_t value);
bool validate_http_server_port(const char* flag, int32_t value);
